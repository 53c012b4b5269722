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
# Each target runs single-threaded for its full time; as many run at once as there are cores.
fuzz_one() {
  local t=$1 name=${1%_fuzz}
  mkdir -p "$scratch/$name" "$root/fuzz/corpus/$name"
  "$build/$t" -max_total_time="$seconds" -print_final_stats=0 -detect_leaks=1 \
    "$scratch/$name" "$root/fuzz/corpus/$name" 2>"$scratch/$name.log"
}
report() {  # report TARGET STATUS: what a finished target did, and its log's end when it failed
  local t=$1 name=${1%_fuzz}
  echo "fuzz: $t for ${seconds}s"
  if [ "$2" -ne 0 ]; then tail -n 60 "$scratch/$name.log"; echo "fuzz: $t FAILED"; return 1; fi
  grep -E '^Done [0-9]+ runs' "$scratch/$name.log" | tail -n 1 || true
}
jobs_at_once=$(nproc)
failed=0
for ((i = 0; i < ${#targets[@]}; i += jobs_at_once)); do
  batch=("${targets[@]:i:jobs_at_once}")
  pids=()
  for t in "${batch[@]}"; do fuzz_one "$t" & pids+=($!); done
  for k in "${!batch[@]}"; do
    status=0
    wait "${pids[$k]}" || status=$?
    report "${batch[$k]}" "$status" || failed=1
  done
  [ "$failed" -eq 0 ] || exit 1
done
