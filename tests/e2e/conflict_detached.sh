#!/usr/bin/env bash
# End to end, in the states git can be in: a merge stops on a conflict; the user picks the
# "Conflicts" row, takes their side with "Take theirs" and presses "Continue", which concludes the
# merge with git's own message. Then, on a detached HEAD, the user stages and commits a change and
# double-clicks main: the window asks before leaving the new commit behind, and "Create branch"
# keeps it on a branch before switching. git is the oracle after every step. A screenshot after
# each step goes to BUILD_DIR/e2e-artifacts/. Runs its own Xvfb and ends only that server and the
# program it started, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: conflict_detached.sh BUILD_DIR}" Xvfb xdotool import git
# Leak checking is off for this run, as in stage_commit.sh: the X input stack's blocks cannot be
# suppressed by name.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start_display

# --- The fixture: main and feature both change f.txt; the merge stops on it. ---
repo="$work/merge-me"
g() { git -C "$repo" -c commit.gpgsign=false "$@"; }
git_fixture "$repo"
printf 'base\n' >"$repo/f.txt"
g add f.txt && g commit -q -m base
g switch -q -c feature
printf 'theirs\n' >"$repo/f.txt"
g commit -q -am "feature side"
g switch -q main
printf 'ours\n' >"$repo/f.txt"
g commit -q -am "main side"
g merge feature >/dev/null 2>&1 || true
check "the fixture is in a merge with f.txt conflicted" test "$(g status --porcelain=v1)" = "UU f.txt"

start_app "$repo" merge-me
wait_for "the conflicts row is listed" has history.side.conflicts
wait_for "the merge is shown with Continue" has operation.continue
settle
shot conflict_detached-1-merging

click history.side.conflicts
wait_for "the conflicted file offers Take theirs" has files.theirs.0
check "no Stage button for a conflicted file" bash -c "! grep -q '^files.stage' '$probe'"
settle
shot conflict_detached-2-conflicts

click files.theirs.0
unmerged_gone() { [ -z "$(g ls-files -u)" ]; }
wait_for "the conflict is resolved in the index" unmerged_gone
check "f.txt holds their side" test "$(cat "$repo/f.txt")" = "theirs"
settle
shot conflict_detached-3-took-theirs

click operation.continue
merge_done() { ! g rev-parse -q --verify MERGE_HEAD && [ "$(g log -1 --format=%P | wc -w)" -eq 2 ]; }
wait_for "the merge commit was made" merge_done
check "the merge commit has git's message" test "$(g log -1 --format=%s)" = "Merge branch 'feature'"
wait_for "the operation line is gone" bash -c "! grep -q '^operation.line' '$probe'"
settle
shot conflict_detached-4-merged

# --- A detached HEAD: commit on it from the window, then leave it. ---
g switch -q --detach
printf 'detached work\n' >"$repo/g.txt"
wait_for "the new file is listed" has history.side.unstaged
click history.side.unstaged
wait_for "the file offers Stage" has files.stage.unstaged.0
click files.stage.unstaged.0
staged() { [ -n "$(g diff --cached --name-only)" ]; }
wait_for "g.txt is staged" staged
wait_for "the message editor is drawn" has commit.message
click commit.message
settle
message="Work on a detached HEAD"
xdotool type --delay 40 "$message"
settle 6
xdotool key ctrl+Return
detached_commit() { [ "$(g log -1 --format=%s)" = "$message" ]; }
wait_for "the commit was made on the detached HEAD" detached_commit
check "HEAD is still detached" bash -c "! git -C '$repo' symbolic-ref -q HEAD"
tip=$(g rev-parse HEAD)
wait_for "the HEAD chip marks the checked-out commit" has history.head_chip
settle
shot conflict_detached-5-detached-commit

double_click branches.local.main
wait_for "the window asks before leaving the commit" has question.create
check "HEAD has not moved while asking" test "$(g rev-parse HEAD)" = "$tip"
settle
shot conflict_detached-6-asked

click question.name
settle
xdotool type --delay 40 "rescued"
settle 4
click question.create
on_main() { [ "$(g symbolic-ref --short -q HEAD)" = main ]; }
wait_for "HEAD is on main" on_main
check "the new branch holds the detached commit" test "$(g rev-parse -q --verify rescued)" = "$tip"
wait_for "the question is closed" bash -c "! grep -q '^question.' '$probe'"
settle
shot conflict_detached-7-kept-and-switched
check "the screenshots were saved" test -s "$artifacts/conflict_detached-7-kept-and-switched.png"

stop_app

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
