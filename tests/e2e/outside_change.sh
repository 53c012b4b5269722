#!/usr/bin/env bash
# End to end, the window and the watch for outside changes: while nothing changes the window draws
# no frame at all (a timed poll would draw one every 1.5 s); an outside edit, an outside commit and
# a new folder with a file each wake the window, which then shows them. Prints how long each took.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: outside_change.sh BUILD_DIR}" Xvfb xdotool git
# As in launch.sh, LeakSanitizer stays on.
leak_checked_preload
start_display

repo="$work/outside-change-repo"
git_fixture "$repo"
echo "one" >"$repo/file.txt"
git -C "$repo" add file.txt
git -C "$repo" -c commit.gpgsign=false commit -q -m "first"

start_app "$repo" outside-change-repo LD_PRELOAD="$preload"
xdotool mousemove 1279 1023
# The set-up of the watch and its first poll; then a frame count that must stand still.
sleep 5
f0=$(frame)
sleep 4
f1=$(frame)
check "no frame while nothing changes (frames $f0 then $f1)" [ "$f0" = "$f1" ]

now_ms() { date +%s%3N; }
# ms_until PATTERN: until the probe has a line matching it; prints the milliseconds it took.
ms_until() {
  local start end
  start=$(now_ms)
  for _ in $(seq 1000); do
    if grep -q "$1" "$probe" 2>/dev/null; then
      end=$(now_ms)
      echo $((end - start))
      return 0
    fi
    sleep 0.005
  done
  return 1
}

echo "two" >>"$repo/file.txt"
if ms=$(ms_until '^history.side.unstaged '); then echo "outside edit shown after $ms ms"; fi
check "an outside edit shows" grep -q '^history.side.unstaged ' "$probe"

git -C "$repo" -c commit.gpgsign=false commit -q -am "second"
if ms=$(ms_until '^history.commit.1 '); then echo "outside commit shown after $ms ms"; fi
check "an outside commit shows" grep -q '^history.commit.1 ' "$probe"
check "the committed edit left the working rows" bash -c "! grep -q '^history.side.unstaged ' '$probe'"

mkdir -p "$repo/new/folder"
echo "fresh" >"$repo/new/folder/file.txt"
git -C "$repo" add new
if ms=$(ms_until '^history.side.staged '); then echo "new folder staged outside shown after $ms ms"; fi
echo "again" >>"$repo/new/folder/file.txt"
if ms=$(ms_until '^history.side.unstaged '); then echo "edit inside the new folder shown after $ms ms"; fi
check "an edit inside a new folder shows" grep -q '^history.side.unstaged ' "$probe"

sleep 1
f2=$(frame)
sleep 3
f3=$(frame)
check "idle again afterwards (frames $f2 then $f3)" [ "$f2" = "$f3" ]

stop_app

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
