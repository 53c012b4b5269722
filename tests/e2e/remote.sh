#!/usr/bin/env bash
# End to end, fetch, pull and push against a git daemon on 127.0.0.1 through the real window. The
# daemon's side is held at fixed points, so that the screenshots catch the progress for certain:
# the fetch with part of the pack sent (its bar part full, git's phase line beside it), the push
# with its pack received and the remote's pre-receive hook waiting. git checks each result; the
# screenshots go to BUILD_DIR/e2e-artifacts/. Runs its own Xvfb and git daemon and ends only those
# and the program it started, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: remote.sh BUILD_DIR}" Xvfb xdotool import git python3
# As in everyday_changes.sh: leak checking is off once the window has the keyboard focus.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

daemon=""
stop_daemon() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  daemon=""
}
trap 'stop_daemon; cleanup' EXIT

start_display

# --- The fixture: a bare origin served by the daemon, a repository that others push from, and the
# work repository the window opens, cloned from the daemon. ---
served="$work/served"
hold="$work/hold"
mkdir -p "$served"
git init -q --bare -b main "$served/origin.git"
git_fixture "$work/other"
echo base >"$work/other/a.txt"
git -C "$work/other" add a.txt
git -C "$work/other" -c commit.gpgsign=false commit -q -m base
git -C "$work/other" push -q "$served/origin.git" main

# The daemon's packs pass through this hook: once about a third of the pack is sent, it waits while
# $hold exists. git honours the hook only from the configuration of the user, given here to the
# daemon alone.
cat >"$work/pack-hook" <<EOF
#!/bin/sh
"\$@" | { head -c 150000; touch '$work/partial'; while [ -e '$hold' ]; do sleep 0.05; done; cat; }
EOF
chmod +x "$work/pack-hook"
printf '[uploadpack]\n\tpackObjectsHook = %s\n' "$work/pack-hook" >"$work/daemon.gitconfig"
# The remote's pre-receive hook waits the same way, with the pushed pack already received.
cat >"$served/origin.git/hooks/pre-receive" <<EOF
#!/bin/sh
cat >/dev/null
touch '$work/received'
while [ -e '$hold' ]; do sleep 0.05; done
EOF
chmod +x "$served/origin.git/hooks/pre-receive"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
GIT_CONFIG_GLOBAL="$work/daemon.gitconfig" git daemon --export-all --enable=receive-pack --reuseaddr \
  --listen=127.0.0.1 --port="$port" --base-path="$served" 2>"$work/daemon.err" &
daemon=$!
url="git://127.0.0.1:$port/origin.git"
serves() { git ls-remote "$url" >/dev/null 2>&1; }
for _ in $(seq 200); do serves && break; sleep 0.05; done
check "the daemon serves the origin" serves

repo="$work/remote-work"
git_fixture "$repo"
git -C "$repo" remote add origin "$url"
git -C "$repo" fetch -q origin
git -C "$repo" switch -q -C main --track origin/main

# Others push a commit of many files that do not compress: the pack is large enough to be counted.
for i in $(seq 150); do head -c 3000 /dev/urandom | base64 >"$work/other/f$i.txt"; done
git -C "$work/other" add .
git -C "$work/other" -c commit.gpgsign=false commit -q -m "many files"
git -C "$work/other" push -q "$served/origin.git" main

rev() { git -C "$1" rev-parse "$2" 2>/dev/null; }
same() { [ "$(rev "$1" "$2")" = "$(rev "$3" "$4")" ]; }
running() { has remote.progress; }
# A screenshot with the pointer in an empty part of the window: no tooltip covers the lists.
snap() {
  xdotool mousemove --window "$wid" 1100 600
  settle "${2:-2}"
  shot "$1"
}
idle_bar() { ! has remote.progress; }

start_app "$repo" remote-work
wait_for "the remote bar is drawn" has remote.fetch
snap remote-1-before

# Fetch, held with part of the pack sent.
touch "$hold"
click remote.fetch
wait_for "the fetch is under way" test -e "$work/partial"
wait_for "its progress is shown" running
# git redraws its line as the data arrives, and the window draws every tenth of a second meanwhile.
sleep 0.5
snap remote-2-fetch-progress 4
check "origin/main has not moved yet" test "$(rev "$repo" origin/main)" != "$(rev "$work/other" main)"
rm -f "$hold"
wait_for "the fetch brought origin/main" same "$repo" origin/main "$work/other" main
wait_for "the progress gave way to the message" idle_bar
snap remote-3-fetched
check "main is behind its upstream by one" test "$(git -C "$repo" rev-list --count main..origin/main)" -eq 1

click remote.pull
wait_for "the pull fast-forwarded main" same "$repo" main "$work/other" main
wait_for "the pull has ended" idle_bar
snap remote-4-pulled
check "the work tree has the pulled files" test -f "$repo/f150.txt"

# A commit of the user's own, pushed; held while the remote's hook runs.
echo mine >"$repo/mine.txt"
git -C "$repo" add mine.txt
git -C "$repo" -c commit.gpgsign=false commit -q -m "mine"
click status.reload
settle
touch "$hold"
click remote.push
wait_for "the remote received the push" test -e "$work/received"
wait_for "the push's progress is shown" running
snap remote-5-push-progress 4
rm -f "$hold"
wait_for "the push reached the origin" same "$repo" main "$served/origin.git" main
wait_for "the push has ended" idle_bar
snap remote-6-pushed
check "the work repository's origin/main followed" same "$repo" origin/main "$repo" main
check "the screenshots were saved" test -s "$artifacts/remote-6-pushed.png"

stop_app
stop_daemon

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
