#!/usr/bin/env bash
# End to end, on a large history reloaded in the background (Ctrl+R): the window draws the first
# rows while the rest is still being walked, and a click selects a row then, while the status line
# still says the history is loading; the selection stays when the list is complete. Runs its own
# Xvfb and ends only that server and the program it started, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: loading.sh BUILD_DIR}" Xvfb xdotool git awk
# As in stage_commit.sh: the X input stack's allocations outlive what a suppression can match.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start_display

# --- 40,000 commits on main and 1,500 branch tips made late on old commits, so that as many lanes
# run down the list and a walk takes a few seconds in a sanitizer build: one fast-import run of a
# few seconds, trees left empty (a clean work tree). ---
repo="$work/large"
git init -q -b main "$repo"
awk -v n=40000 -v tips=1500 'BEGIN {
  t = 1700000000
  for (i = 1; i <= n; i++) {
    printf "commit refs/heads/main\nmark :%d\ncommitter Ann <a@example.com> %d +0000\ndata %d\nchange %06d\n", i, t += 60, 14, i
    if (i > 1) printf "from :%d\n", i - 1
    printf "\n"
  }
  for (k = 1; k <= tips; k++) {
    printf "commit refs/heads/topic%d\nmark :%d\ncommitter Ann <a@example.com> %d +0000\ndata %d\ntopic %06d\n", k, n + k, t += 60, 13, k
    printf "from :%d\n\n", n - k * 20
  }
}' | git -C "$repo" fast-import --quiet

loading() { has status.activity; }
loaded() { ! grep -q '^status.activity ' "$probe" && has history.commit.3; }
start_app "$repo" large
wait_for "the history is shown" loaded
# Ctrl+R over the window reloads; no commit is selected, so the rows are shown as they are walked.
# shellcheck disable=SC2046
xdotool mousemove --window "$wid" $(pos history.list)
xdotool key --window "$wid" ctrl+r
wait_for "the status line says the history is loading" loading
wait_for "the first rows are drawn" has history.commit.3
click history.commit.3
wait_for "the click selected the row" has history.selected.3
check "the history was still loading when the click was answered" loading
wait_for "the history is complete" loaded
settle
check "the clicked row is still the selected one" has history.selected.3
stop_app

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
