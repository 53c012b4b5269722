#!/usr/bin/env bash
# End to end, the everyday changes: in a file changed in three places (two in the first hunk, one in
# the second), choose the two lines of the first change and press "Stage lines", press "Discard
# hunk" on the second hunk, bring it back with Ctrl+Z, amend the last commit's message, and stash
# what is left. git checks each step; a screenshot after each step goes to BUILD_DIR/e2e-artifacts/.
# Runs its own Xvfb and ends only that server and the program it started, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: everyday_changes.sh BUILD_DIR}" Xvfb xdotool import git
# Under the sanitizers, leak checking is off for this run: once the window has the keyboard focus,
# the X input stack allocates from modules it unloads before exit, so LeakSanitizer reports those
# blocks with no library name that a suppression could match. Every other check stays on, and
# the launch script and the unit tests check our own code for leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start_display

# --- The fixture: 20 lines committed, then lines 2, 5 and 18 changed: hunk 0 holds the changes
# of lines 2 and 5, hunk 1 that of line 18. ---
repo="$work/everyday"
twenty_lines "$repo" f.txt 2 5 18

# Line N of hunk H of the first file: the probe has the first line's centre, and the hunk's header
# row is one line height above it.
line_at() {
  local x y0 yh
  read -r x y0 < <(pos "diff.line.0.$1")
  read -r _ yh < <(pos "diff.hunk.0.$1")
  echo "$x $((y0 + $2 * (y0 - yh)))"
}
click_line() {  # click_line HUNK LINE [shift]
  local xy
  xy=$(line_at "$1" "$2")
  # shellcheck disable=SC2086
  if [ "${3:-}" = shift ]; then
    xdotool mousemove --window "$wid" $xy keydown shift click 1 keyup shift
  else
    xdotool mousemove --window "$wid" $xy click 1
  fi
}
index_line_is() { [ "$(git -C "$repo" show :f.txt | sed -n "$1p")" = "$2" ]; }
work_has() { grep -qx "$1" "$repo/f.txt"; }
work_lacks() { ! grep -qx "$1" "$repo/f.txt"; }
subject_is() { [ "$(git -C "$repo" log -1 --format=%s)" = "$1" ]; }
stashed() { [ "$(git -C "$repo" stash list | wc -l)" -eq 1 ]; }

start_app "$repo" everyday
wait_for "the working row is listed" has history.side.unstaged
click history.side.unstaged
wait_for "both hunks are drawn" has diff.line.0.1
settle
shot everyday_changes-1-uncommitted

# Hunk 0: " line 1", "-line 2", "+line 2 changed", " line 3", " line 4", "-line 5", ...
click_line 0 1
settle
click_line 0 2 shift
settle
shot everyday_changes-2-lines-chosen
click diff.hunk_button.0.0
wait_for "the two lines reached the index" index_line_is 2 "line 2 changed"
settle
shot everyday_changes-3-lines-staged
check "only those two lines were staged" test "$(git -C "$repo" diff --cached | grep -c '^[-+]line')" -eq 2
check "the index keeps line 5" index_line_is 5 "line 5"

click diff.discard_button.0.1
wait_for "the second hunk was discarded" work_lacks "line 18 changed"
settle
shot everyday_changes-4-hunk-discarded
check "the discarded bytes are kept where git finds them" \
  grep -qx "line 18 changed" < <(git -C "$repo" show refs/varnel/discarded:f.txt)
check "line 5 is still changed in the work tree" work_has "line 5 changed"

xdotool key ctrl+z
wait_for "Ctrl+Z brought the hunk back" work_has "line 18 changed"
settle
shot everyday_changes-5-discard-undone

wait_for "the amend toggle is drawn" has commit.amend
click commit.amend
settle
shot everyday_changes-6-amend-on
click commit.message
settle
xdotool key ctrl+a
message="Twenty lines, amended"
xdotool type --delay 40 "$message"
settle $((${#message} * 2 + 2))
click commit.button
wait_for "the last commit was amended" subject_is "$message"
settle
shot everyday_changes-7-amended
check "the amend replaced the commit" test "$(git -C "$repo" rev-list --count HEAD)" -eq 1
check "the staged lines joined it" grep -qx "line 2 changed" < <(git -C "$repo" show HEAD:f.txt)

wait_for "the working row is listed again" has history.side.unstaged
click history.side.unstaged
settle
click commit.stash
wait_for "the changes were stashed" stashed
settle
shot everyday_changes-8-stashed
check "the work tree is clean" test -z "$(git -C "$repo" status --porcelain)"
check "the stash holds lines 5 and 18" test "$(git -C "$repo" stash show -p | grep -c '^+line')" -eq 2
wait_for "the stash is listed" has branches.stash.0
settle
shot everyday_changes-9-stash-listed
check "the screenshots were saved" test -s "$artifacts/everyday_changes-9-stash-listed.png"

stop_app

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
