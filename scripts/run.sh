#!/usr/bin/env bash
# Installs what is missing, builds Varnel and opens it. Arguments are passed on: none opens the
# repository of the current directory; paths open the repository of the first one, limited to them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_TESTS=OFF -DVARNEL_BENCH=OFF >/dev/null
cmake --build "$root/build" --target varnel -j "$(nproc)"
exec "$root/build/varnel" "$@"
