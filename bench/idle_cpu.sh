#!/usr/bin/env bash
# Idle CPU of the running program: varnel open on a repository of 32768 commits in a real window
# under its own Xvfb, the pointer off the window, nothing happening for 10 seconds. CPU time is
# utime + stime of the process and of the git children it waited for (/proc/PID/stat), so the
# poll's own "git status" runs are included.
#
# Baseline, measured in the same run on the same repository: what the poll costs when done by
# hand, git's HEAD lookup and "git status --porcelain -z" every 1.5 seconds for 10 seconds. No
# polling client can idle below that; the ratio says how much the window adds on top.
#
# usage: bash bench/idle_cpu.sh [BUILD_DIR]   (a Release build is the meaningful one)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
varnel="$build/varnel"
[ -x "$varnel" ] || { echo "no varnel binary in $build"; exit 1; }
seconds=10
commits=32768

# --- The repository: 32768 linear commits over 64 files, made once with git fast-import. ---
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

source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib/display.sh"
start_display

ticks=$(getconf CLK_TCK)
cpu_of() {  # utime + stime + cutime + cstime of a process, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"
}
own_cpu_of() {  # utime + stime alone: the program without its git children
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

(cd "$repo" && VARNEL_TEST_PROBE="$work/probe" exec "$varnel") >/dev/null 2>&1 &
app=$!
for _ in $(seq 1200); do grep -q '^frame ' "$work/probe" 2>/dev/null && break; sleep 0.05; done
grep -q '^frame ' "$work/probe" || { echo "varnel drew no frame"; exit 1; }
xdotool mousemove 1279 1023
sleep 2  # let start-up work settle
frames0=$(awk '/^frame / {print $2}' "$work/probe")
c0=$(cpu_of "$app")
o0=$(own_cpu_of "$app")
sleep "$seconds"
c1=$(cpu_of "$app")
o1=$(own_cpu_of "$app")
frames1=$(awk '/^frame / {print $2}' "$work/probe")

# --- Baseline: the poll by hand. ---
b0=$(awk '{ sub(/^.*\) /, ""); print $14 + $15 }' /proc/$$/stat)
end=$((SECONDS + seconds))
while [ "$SECONDS" -lt "$end" ]; do
  git -C "$repo" rev-parse HEAD >/dev/null
  git -C "$repo" status --porcelain -z >/dev/null
  sleep 1.5
done
b1=$(awk '{ sub(/^.*\) /, ""); print $14 + $15 }' /proc/$$/stat)

awk -v a=$((c1 - c0)) -v o=$((o1 - o0)) -v b=$((b1 - b0)) -v t="$ticks" -v s="$seconds" -v f=$((frames1 - frames0)) 'BEGIN {
  va = 100 * a / t / s; vb = 100 * b / t / s
  printf "varnel idle, %d commits, %d s: %.2f %% of one core (%d frames; %.2f %% in the program itself, the rest in its git children)\n", 32768, s, va, f, 100 * o / t / s
  printf "git poll by hand (rev-parse HEAD + status every 1.5 s): %.2f %% of one core\n", vb
  if (vb > 0) printf "ratio varnel / git poll: %.2f\n", va / vb; else print "ratio: git poll below clock resolution"
}'
