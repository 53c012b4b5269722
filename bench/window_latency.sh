#!/usr/bin/env bash
# Latency of the real window: from an outside `echo >> file` until the window has drawn the
# "Uncommitted changes" row, median and largest of 20 rounds, in a real window under its own Xvfb
# (the frame probe file tells when the row was drawn). Each round then puts the file back with
# git, waits until the row is gone, and pauses for a random time.
#
# The repository is a private shared clone of $VARNEL_BENCH_REPO, else of the generated one of the
# C++ benchmarks (/var/tmp/varnel-bench/repo; any benchmark binary makes it). Measured in the same
# run: one "git status" of that clone (the least any poll costs), and, with VARNEL_BASELINE
# naming another varnel binary (an older build), that program the same way.
#
# usage: bash bench/window_latency.sh [BUILD_DIR]   (a Release build is the meaningful one)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
varnel="$build/varnel"
[ -x "$varnel" ] || { echo "no varnel binary in $build"; exit 1; }
source_repo=${VARNEL_BENCH_REPO:-/var/tmp/varnel-bench/repo}
[ -d "$source_repo" ] || { echo "no repository at $source_repo (run any benchmark binary once)"; exit 1; }
rounds=20

source "$root/tests/e2e/lib/display.sh"
start_display
repo="$work/clone"
git clone -q --shared "$source_repo" "$repo"
file=$(git -C "$repo" ls-files | sed -n 1p)  # sed reads it all: no SIGPIPE under pipefail
echo "repository: clone of $source_repo, file $file, $rounds rounds"

now_ms() { date +%s%3N; }
has_row() { grep -q '^history.side.unstaged ' "$work/probe" 2>/dev/null; }

# measure NAME BINARY
measure() {
  local name=$1 binary=$2 t0 t1
  rm -f "$work/probe" "$work/ms"
  (cd "$repo" && VARNEL_TEST_PROBE="$work/probe" exec "$binary") >/dev/null 2>&1 &
  app=$!
  for _ in $(seq 1200); do grep -q '^frame ' "$work/probe" 2>/dev/null && break; sleep 0.05; done
  grep -q '^frame ' "$work/probe" || { echo "$name drew no frame"; exit 1; }
  xdotool mousemove 1279 1023
  sleep 5  # start-up work: the history load, the watch's walk and its first poll
  for round in $(seq "$rounds"); do
    t0=$(now_ms)
    echo "appended $round" >>"$repo/$file"
    for _ in $(seq 5000); do has_row && break; sleep 0.002; done
    has_row || { echo "$name never showed the edit"; exit 1; }
    t1=$(now_ms)
    echo $((t1 - t0)) >>"$work/ms"
    git -C "$repo" checkout -q -- "$file"
    for _ in $(seq 1000); do has_row || break; sleep 0.01; done
    # A random pause, so that a program polling on a timer meets the edits at every phase of
    # its interval rather than always at the same one.
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.3f", 0.3 + 1.5 * r / 32768 }')"
  done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
  sort -n "$work/ms" | awk -v n="$name" '{ v[NR] = $1 } END {
    printf "%s: median %d ms, largest %d ms\n", n, v[int((NR + 1) / 2)], v[NR] }' | tee -a "$work/results"
}

measure varnel "$varnel"
if [ -n "${VARNEL_BASELINE:-}" ]; then measure baseline "$VARNEL_BASELINE"; fi

t0=$(now_ms)
for _ in 1 2 3 4 5; do git -C "$repo" status --porcelain=v1 -z >/dev/null; done
t1=$(now_ms)
awk -v g=$(((t1 - t0) / 5)) '
  { sub(/:/, "", $1); sub(/,/, "", $3); median[$1] = $3 }
  END {
    printf "git status: %d ms\n", g
    if (g > 0) printf "ratio varnel median / git status: %.1f\n", median["varnel"] / g
    if ("baseline" in median && median["baseline"] > 0) printf "ratio varnel / baseline median: %.2f\n", median["varnel"] / median["baseline"]
  }' "$work/results"
