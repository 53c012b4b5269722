#!/usr/bin/env bash
# Idle CPU of the running program: varnel open on a large repository in a real window under its
# own Xvfb, the pointer off the window, nothing happening for 60 seconds. CPU time is
# utime + stime of the process and of the git children it waited for (/proc/PID/stat), so the
# poll's own "git status" runs are included.
#
# The repository is $VARNEL_BENCH_REPO when set, else the generated one of the C++ benchmarks
# (/var/tmp/varnel-bench/repo, about 150,000 commits; any benchmark binary makes it), else one of
# 32768 linear commits that this script makes itself.
#
# Baselines, measured in the same run on the same repository:
#  - the poll done by hand, git's HEAD lookup and "git status --porcelain -z" every 1.5 seconds:
#    what a client that polls on a timer cannot idle below;
#  - with VARNEL_BASELINE naming another varnel binary (an older build), that program, measured
#    the same way.
#
# usage: bash bench/idle_cpu.sh [BUILD_DIR]   (a Release build is the meaningful one)
#        IDLE_SECONDS=N shortens or lengthens the measurement (default 60).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
varnel="$build/varnel"
[ -x "$varnel" ] || { echo "no varnel binary in $build"; exit 1; }
seconds=${IDLE_SECONDS:-60}
commits=32768

if [ -n "${VARNEL_BENCH_REPO:-}" ]; then
  repo=$VARNEL_BENCH_REPO
elif [ -f /var/tmp/varnel-bench/repo/.git/varnel-bench-generator ]; then
  repo=/var/tmp/varnel-bench/repo
else
  # --- 32768 linear commits over 64 files, made once with git fast-import. ---
  repo=/var/tmp/varnel-bench/idle-$commits
  if [ ! -f "$repo/.git/varnel-generated" ]; then
    rm -rf "$repo"
    mkdir -p "$repo"
    git init -q -b main "$repo"
    awk -v n="$commits" 'BEGIN {
      for (i = 1; i <= n; i++) {
        msg = "change " i " of the idle benchmark\n"
        body = "file " (i % 64) " at change " i "\n"
        printf "commit refs/heads/main\nmark :%d\ncommitter Bench <bench@example.com> %d +0000\n", i, 1600000000 + i * 60
        printf "data %d\n%s", length(msg), msg
        if (i > 1) printf "from :%d\n", i - 1
        printf "M 100644 inline dir%d/file%d.txt\ndata %d\n%s\n", i % 8, i % 64, length(body), body
      }
    }' | git -C "$repo" fast-import --quiet
    git -C "$repo" reset -q --hard main
    touch "$repo/.git/varnel-generated"  # inside .git: the work tree stays clean
  fi
fi
echo "repository: $repo ($(git -C "$repo" rev-list --all --count) commits), $seconds s"

source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib/display.sh"
start_display

ticks=$(getconf CLK_TCK)
cpu_of() {  # utime + stime + cutime + cstime of a process, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"
}
own_cpu_of() {  # utime + stime alone: the program without its git children
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# measure NAME BINARY: prints the idle CPU of BINARY open on the repository.
measure() {
  local name=$1 binary=$2
  rm -f "$work/probe"
  (cd "$repo" && VARNEL_TEST_PROBE="$work/probe" exec "$binary") >/dev/null 2>&1 &
  app=$!
  for _ in $(seq 1200); do grep -q '^frame ' "$work/probe" 2>/dev/null && break; sleep 0.05; done
  grep -q '^frame ' "$work/probe" || { echo "$name drew no frame"; exit 1; }
  xdotool mousemove 1279 1023
  sleep 5  # let start-up work settle (the history load, the watch's walk and its first poll)
  local frames0 c0 o0 c1 o1 frames1
  frames0=$(awk '/^frame / {print $2}' "$work/probe")
  c0=$(cpu_of "$app")
  o0=$(own_cpu_of "$app")
  sleep "$seconds"
  c1=$(cpu_of "$app")
  o1=$(own_cpu_of "$app")
  frames1=$(awk '/^frame / {print $2}' "$work/probe")
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
  awk -v a=$((c1 - c0)) -v o=$((o1 - o0)) -v t="$ticks" -v s="$seconds" -v f=$((frames1 - frames0)) -v n="$name" 'BEGIN {
    printf "%s idle: %.3f %% of one core (%d frames; %.3f %% in the program itself, the rest in its git children)\n", n, 100 * a / t / s, f, 100 * o / t / s
  }'
  echo "$name $((c1 - c0))" >>"$work/results"
}

measure varnel "$varnel"
if [ -n "${VARNEL_BASELINE:-}" ]; then measure baseline "$VARNEL_BASELINE"; fi

# --- Baseline: the poll by hand. ---
b0=$(awk '{ sub(/^.*\) /, ""); print $14 + $15 }' /proc/$$/stat)
end=$((SECONDS + seconds))
while [ "$SECONDS" -lt "$end" ]; do
  git -C "$repo" rev-parse HEAD >/dev/null
  git -C "$repo" status --porcelain -z >/dev/null
  sleep 1.5
done
b1=$(awk '{ sub(/^.*\) /, ""); print $14 + $15 }' /proc/$$/stat)

awk -v b=$((b1 - b0)) -v t="$ticks" -v s="$seconds" '
  { cpu[$1] = $2 }
  END {
    vb = 100 * b / t / s
    printf "git poll by hand (rev-parse HEAD + status every 1.5 s): %.3f %% of one core\n", vb
    va = 100 * cpu["varnel"] / t / s
    if (vb > 0) printf "ratio varnel / git poll: %.3f\n", va / vb; else print "ratio: git poll below clock resolution"
    if ("baseline" in cpu) {
      vo = 100 * cpu["baseline"] / t / s
      if (vo > 0) printf "ratio varnel / baseline varnel: %.3f\n", va / vo
    }
  }' "$work/results"
