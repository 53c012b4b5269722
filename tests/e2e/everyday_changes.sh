#!/usr/bin/env bash
# End to end, the everyday changes: in a file changed in three places (two in the first hunk, one in
# the second), choose the two lines of the first change and press "Stage lines", press "Discard
# hunk" on the second hunk, bring it back with Ctrl+Z, amend the last commit's message, and stash
# what is left. git checks each step; a screenshot after each step goes to BUILD_DIR/e2e-artifacts/.
# Runs its own Xvfb and ends only that server and the program it started, by PID.
set -euo pipefail

build=$(cd "${1:?usage: everyday_changes.sh BUILD_DIR}" && pwd)
varnel="$build/varnel"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
artifacts="$build/e2e-artifacts"
mkdir -p "$artifacts"
[ -x "$varnel" ] || { echo "no varnel binary in $build"; exit 1; }
for tool in Xvfb xdotool import git; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
# Under the sanitizers, leak checking is off for this run: once the window has the keyboard focus,
# the X input stack allocates from modules it unloads before exit, so LeakSanitizer reports those
# blocks with no library name that a suppression could match. Every other check stays on, and
# the launch script and the unit tests check our own code for leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
start_display
# wait_for DESCRIPTION COMMAND...: runs the command again every 50 ms, for up to 20 seconds.
wait_for() {
  local what=$1; shift
  for _ in $(seq 400); do
    if "$@" >/dev/null 2>&1; then echo "ok: $what"; return 0; fi
    kill -0 "$app" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL: $what"
  fails=$((fails + 1))
  return 1
}

# --- The fixture: 20 lines committed, then lines 2, 5 and 18 changed: hunk 0 holds the changes
# of lines 2 and 5, hunk 1 that of line 18. ---
repo="$work/everyday"
export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.com
export GIT_AUTHOR_DATE="2024-01-02T03:04:05Z" GIT_COMMITTER_DATE="2024-01-02T03:04:05Z"
git init -q -b main "$repo"
for i in $(seq 1 20); do echo "line $i"; done >"$repo/f.txt"
git -C "$repo" add f.txt
git -C "$repo" -c commit.gpgsign=false commit -q -m "twenty lines"
sed -i -e 's/^line 2$/line 2 changed/' -e 's/^line 5$/line 5 changed/' -e 's/^line 18$/line 18 changed/' "$repo/f.txt"

probe="$work/probe.txt"
(cd "$repo" && VARNEL_TEST_PROBE="$probe" exec "$varnel") >"$work/app.out" 2>"$work/app.err" &
app=$!

pos() { awk -v n="$1" '$1 == n { print $2, $3 }' "$probe"; }
has() { [ -n "$(pos "$1")" ]; }
frame() { awk '$1 == "frame" { print $2 }' "$probe" 2>/dev/null; }
# Waits until the program drew N (default 2) more frames than now, so the screen shows the last
# input (queued keys are fed to the program one frame at a time).
settle() {
  local start n=${1:-2}
  start=$(frame)
  for _ in $(seq 200); do
    [ "$(frame)" -ge $((start + n)) ] 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.2
}
click() {
  local xy
  xy=$(pos "$1")
  [ -n "$xy" ] || { echo "FAIL: no item $1 to click"; fails=$((fails + 1)); return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove --window "$wid" $xy click 1
}
shot() { import -window "$wid" "$artifacts/everyday_changes-$1.png"; }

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

wait_for "the first frame was drawn" grep -q '^frame ' "$probe"
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^everyday$' | head -1 || true)
[ -n "$wid" ] || { echo "FAIL: no window"; exit 1; }
xdotool windowfocus --sync "$wid" 2>/dev/null || true
wait_for "the working row is listed" has history.side.unstaged
click history.side.unstaged
wait_for "both hunks are drawn" has diff.line.0.1
settle
shot 1-uncommitted

# Hunk 0: " line 1", "-line 2", "+line 2 changed", " line 3", " line 4", "-line 5", ...
click_line 0 1
settle
click_line 0 2 shift
settle
shot 2-lines-chosen
click diff.hunk_button.0.0
wait_for "the two lines reached the index" index_line_is 2 "line 2 changed"
settle
shot 3-lines-staged
check "only those two lines were staged" test "$(git -C "$repo" diff --cached | grep -c '^[-+]line')" -eq 2
check "the index keeps line 5" index_line_is 5 "line 5"

click diff.discard_button.0.1
wait_for "the second hunk was discarded" work_lacks "line 18 changed"
settle
shot 4-hunk-discarded
check "the discarded bytes are kept where git finds them" \
  grep -qx "line 18 changed" < <(git -C "$repo" show refs/varnel/discarded:f.txt)
check "line 5 is still changed in the work tree" work_has "line 5 changed"

xdotool key ctrl+z
wait_for "Ctrl+Z brought the hunk back" work_has "line 18 changed"
settle
shot 5-discard-undone

wait_for "the amend toggle is drawn" has commit.amend
click commit.amend
settle
shot 6-amend-on
click commit.message
settle
xdotool key ctrl+a
message="Twenty lines, amended"
xdotool type --delay 40 "$message"
settle $((${#message} * 2 + 2))
click commit.button
wait_for "the last commit was amended" subject_is "$message"
settle
shot 7-amended
check "the amend replaced the commit" test "$(git -C "$repo" rev-list --count HEAD)" -eq 1
check "the staged lines joined it" grep -qx "line 2 changed" < <(git -C "$repo" show HEAD:f.txt)

wait_for "the working row is listed again" has history.side.unstaged
click history.side.unstaged
settle
click commit.stash
wait_for "the changes were stashed" stashed
settle
shot 8-stashed
check "the work tree is clean" test -z "$(git -C "$repo" status --porcelain)"
check "the stash holds lines 5 and 18" test "$(git -C "$repo" stash show -p | grep -c '^+line')" -eq 2
wait_for "the stash is listed" has branches.stash.0
settle
shot 9-stash-listed
check "the screenshots were saved" test -s "$artifacts/everyday_changes-9-stash-listed.png"

check "the program is still running" kill -0 "$app"
kill -TERM "$app"
set +e
wait "$app"
rc=$?
set -e
app=""
check "SIGTERM ends the program with status 0 (got $rc)" [ "$rc" -eq 0 ]
if [ -s "$work/app.err" ]; then echo "--- standard error of varnel:"; cat "$work/app.err"; fi

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
