#!/usr/bin/env bash
# End to end, finding things: Ctrl+F and a typed query highlight the matching commits and Enter
# selects the first; a file row's menu opens that file's history (with its chip) and its blame,
# and a click on a blamed line's commit selects that commit; the message toggle finds a word of a
# commit's body. On a history longer than one load, the search counts the older commits too, and
# Shift+Enter from no selection walks on to the oldest match. A screenshot after each step goes to
# BUILD_DIR/e2e-artifacts/. Runs its own Xvfb and ends only that server and the program it
# started, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: find.sh BUILD_DIR}" Xvfb xdotool import git
# As in stage_commit.sh: the X input stack's allocations after keyboard focus cannot be
# suppressed by library name, so leak checking is off for this run only.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start_display

# --- The fixture: eight commits over two files, two of them with "fix" in the summary. ---
repo="$work/finding"
git_fixture "$repo"
for i in 1 2 3 4 5 6 7 8; do
  export GIT_AUTHOR_DATE="2024-01-0${i}T03:04:05Z" GIT_COMMITTER_DATE="2024-01-0${i}T03:04:05Z"
  if [ $((i % 2)) -eq 0 ]; then f=notes.txt; else f=main.c; fi
  echo "line $i" >>"$repo/$f"
  summary="change $i"
  [ "$i" -eq 3 ] || [ "$i" -eq 6 ] && summary="Fix $i in $f"
  body="Touches $f."
  [ "$i" -eq 5 ] && body="The widget in $f needed this."
  git -C "$repo" add "$f"
  git -C "$repo" -c commit.gpgsign=false commit -q -m "$summary" -m "$body"
done

rclick() {
  local xy
  xy=$(pos "$1")
  [ -n "$xy" ] || { echo "FAIL: no item $1 to click"; fails=$((fails + 1)); return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove --window "$wid" $xy click 3
}

start_app "$repo" finding
wait_for "the history is listed" has history.commit.7
settle

# --- Search. ---
# shellcheck disable=SC2046
xdotool mousemove --window "$wid" $(pos panel.history)
xdotool key ctrl+f
wait_for "Ctrl+F opens the search field" has find.field
settle
xdotool type --delay 40 "fix"
settle 8
shot find-1-search
check "the count of matches is shown" has find.count
xdotool key Return
wait_for "Enter selects the first match" has details.author
settle
shot find-2-first-match
xdotool key Escape
settle 4
check "Escape closes the search" bash -c "! grep -q '^find.field ' '$probe'"

# --- The history of one file. ---
click history.commit.0
wait_for "the newest commit's file is listed" has files.open.commit.0
settle
rclick files.open.commit.0
wait_for "the file menu opens" has menu.file_history
settle
click menu.file_history
wait_for "the history is limited to the file" has history.limit
settle
shot find-3-file-history
check "only the file's commits are listed" bash -c "! grep -q '^history.commit.4 ' '$probe' && grep -q '^history.commit.3 ' '$probe'"

# --- Its blame. ---
click history.commit.0
wait_for "the file is listed again" has files.open.commit.0
settle
rclick files.open.commit.0
wait_for "the file menu opens again" has menu.blame
settle
click menu.blame
wait_for "the blame view is drawn" has blame.line.3
settle
shot find-4-blame
click blame.line.0
settle 4
shot find-5-blame-selects
check "after the click on a blamed line a commit's details are shown" has details.author

click history.full
wait_for "back to the whole history" has history.commit.7
settle

# --- Whole messages: a word only a commit's body holds. ---
click blame.close
settle
# shellcheck disable=SC2046
xdotool mousemove --window "$wid" $(pos panel.history)
xdotool key ctrl+f
wait_for "Ctrl+F opens the search field again" has find.field
settle
xdotool key ctrl+a
xdotool type --delay 40 "widget"
settle 4
click find.messages
settle 8
shot find-6-messages
check "the screenshots were saved" test -s "$artifacts/find-6-messages.png"

stop_app

# --- A history longer than one load: 33,000 commits (32,768 are listed at first), "needle" in one
# summary of a hundred and in the oldest commit's. ---
long="$work/long"
git_fixture "$long"
awk 'BEGIN {
  for (m = 1; m <= 33000; m++) {
    msg = "change " m
    if (m % 100 == 0) msg = "Needle " m
    if (m == 1) msg = "primordial needle"
    msg = msg "\n"
    printf "commit refs/heads/main\nmark :%d\ncommitter Tester <t@example.com> %d +0000\n", m, 1700000000 + m * 60
    printf "data %d\n%s", length(msg), msg
    if (m > 1) printf "from :%d\n", m - 1
    printf "\n"
  }
}' | git -C "$long" fast-import --quiet
expected=$(git -C "$long" log --all -i -F --grep=needle --format=%H | wc -l)

# As wait_for, with a minute for the steps that walk tens of thousands of commits (slow in a
# sanitizer build on a busy machine).
wait_long() { wait_tries=1200 wait_for "$@"; }

start_app "$long" long
wait_long "the long history is listed" has history.commit.0
settle
# shellcheck disable=SC2046
xdotool mousemove --window "$wid" $(pos panel.history)
xdotool key ctrl+f
wait_for "Ctrl+F opens the search field on the long history" has find.field
settle
xdotool type --delay 40 "needle"
shot find-7-while-searching  # most likely still "N matches, searching older commits…"
wait_long "the count covers the whole history, as git log --grep counts ($expected)" has "find.count.total.$expected"
wait_long "the search of older commits has ended" bash -c "! grep -q '^find.count.searching ' '$probe'"
settle
shot find-8-whole-history-count
xdotool key shift+Return
wait_long "Shift+Enter walks on to the oldest match, selects it and shows its row" has history.selected.32999
settle 4
shot find-9-oldest-match
check "its details are shown" has details.author
check "the list scrolled down to it" bash -c "! grep -q '^history.commit.0 ' '$probe'"
check "the count is unchanged once everything is listed" has "find.count.total.$expected"

stop_app

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
