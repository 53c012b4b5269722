#!/usr/bin/env bash
# End to end, as a user works: in a fixture repository with one file changed in two places, click
# "Uncommitted changes", press "Stage hunk" on the first hunk, type a commit message and press
# Ctrl+Enter. git must then show exactly that hunk in the new commit and the other one still in the
# work tree. A screenshot after each step goes to BUILD_DIR/e2e-artifacts/. Runs its own Xvfb and
# ends only that server and the program it started, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: stage_commit.sh BUILD_DIR}" Xvfb xdotool import git
# Under the sanitizers, leak checking is off for this run: once the window has the keyboard focus,
# the X input stack allocates from modules it unloads before exit, so LeakSanitizer reports those
# blocks with no library name that a suppression could match. Every other check stays on, and
# the launch script and the unit tests check our own code for leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start_display

# --- The fixture: 20 lines committed, then lines 2 and 18 changed (two hunks). ---
repo="$work/two-hunks"
twenty_lines "$repo" two.txt 2 18

staged_something() { [ -n "$(git -C "$repo" diff --cached)" ]; }
commits_are() { [ "$(git -C "$repo" rev-list --count HEAD)" -eq "$1" ]; }
start_app "$repo" two-hunks
wait_for "the working row is listed" has history.side.unstaged
settle
shot stage_commit-1-start

click history.side.unstaged
wait_for "both hunks show a button" has diff.hunk_button.0.1
settle
shot stage_commit-2-uncommitted

click diff.hunk_button.0.0
wait_for "the first hunk reached the index" staged_something
settle
shot stage_commit-3-hunk-staged

wait_for "the message editor is drawn" has commit.message
click commit.message
settle
message="Stage one hunk"
xdotool type --delay 40 "$message"
settle $((${#message} * 2 + 2))
shot stage_commit-4-message

xdotool key ctrl+Return
wait_for "a commit was made" commits_are 2
settle
shot stage_commit-5-committed

# The new commit in the history: its details, its file and its diff.
click history.commit.0
wait_for "the commit's details are drawn" has details.author
settle
shot stage_commit-6-commit
check "the commit lists its one file" has files.open.commit.0

# --- git is the oracle. ---
committed=$(git -C "$repo" show --format= HEAD)
check "the commit's message is the typed one" test "$(git -C "$repo" log -1 --format=%B | sed '/^$/d')" = "Stage one hunk"
check "the commit holds the first hunk" grep -qx '+line 2 changed' <<<"$committed"
check "the commit holds nothing of the second hunk" test -z "$(grep 'line 18' <<<"$committed" | grep '^[-+]' || true)"
check "the commit holds exactly one hunk" test "$(grep -c '^@@ ' <<<"$committed")" -eq 1
worktree=$(git -C "$repo" diff)
check "the second hunk is still in the work tree" grep -qx '+line 18 changed' <<<"$worktree"
check "only the second hunk is left" test "$(grep -c '^@@ ' <<<"$worktree")" -eq 1
check "nothing is left staged" test -z "$(git -C "$repo" diff --cached)"
check "the screenshots were saved" test -s "$artifacts/stage_commit-6-commit.png"

stop_app

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
