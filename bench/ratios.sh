#!/usr/bin/env bash
# Runs the history and diff benchmarks and prints every ratio against git in one table: ours and
# git's time for the same work, measured in the same run, on the benchmark repository and on its
# copy with a commit-graph ("graph ..." rows). Below 1 means faster than git.
#
#   bench/ratios.sh [BUILD_DIR]       a Release build with -DVARNEL_BENCH=ON (default build-bench)
#   VARNEL_BENCH_REPO=/path bench/ratios.sh     any local repository instead of the generated one
set -euo pipefail
build=${1:-build-bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/history_bench" >"$out" 2>/dev/null
"$build/diff_bench" >>"$out" 2>/dev/null
printf '%-20s %11s   %12s   %s\n' "what" "ours" "git" "ratio"
grep -E ' ratio [0-9.]+$' "$out"
grep -E '^peak memory' "$out" || true
