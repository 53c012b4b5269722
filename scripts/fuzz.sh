#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds (default 8) on its seed
# corpus. New inputs go to a scratch directory, never into the repository's corpus.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-8}
shift || true
build="$root/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEL_FUZZ=ON -DVARNEL_TESTS=OFF -DVARNEL_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  mkdir -p "$scratch/$name" "$root/fuzz/corpus/$name"
  echo "fuzz: $t for ${seconds}s"
  "$build/$t" -max_total_time="$seconds" -print_final_stats=0 -detect_leaks=1 \
    "$scratch/$name" "$root/fuzz/corpus/$name" 2>"$scratch/$name.log" \
    || { tail -n 60 "$scratch/$name.log"; echo "fuzz: $t FAILED"; exit 1; }
  grep -E '^Done [0-9]+ runs' "$scratch/$name.log" | tail -n 1 || true
done
