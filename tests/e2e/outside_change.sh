#!/usr/bin/env bash
# End to end, the window and the watch for outside changes: while nothing changes the window draws
# no frame at all (a timed poll would draw one every 1.5 s); an outside edit, an outside commit and
# a new folder with a file each wake the window, which then shows them. Prints how long each took.
set -euo pipefail

build=$(cd "${1:?usage: outside_change.sh BUILD_DIR}" && pwd)
varnel="$build/varnel"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -x "$varnel" ] || { echo "no varnel binary in $build"; exit 1; }
for tool in Xvfb xdotool git; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

# As in launch.sh: the graphics stack's allocations kept until exit are not ours.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
preload=""
asan_lib=$(ldd "$varnel" | awk '/libasan\.so/ {print $3}')
for dri in /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so /usr/lib/*/dri/swrast_dri.so; do
  if [ -n "$asan_lib" ] && [ -f "$dri" ]; then preload="$asan_lib $dri"; break; fi
done

source "$here/lib/display.sh"
start_display

repo="$work/outside-change-repo"
export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.com
export GIT_AUTHOR_DATE="2024-01-02T03:04:05Z" GIT_COMMITTER_DATE="2024-01-02T03:04:05Z"
git init -q -b main "$repo"
echo "one" >"$repo/file.txt"
git -C "$repo" add file.txt
git -C "$repo" -c commit.gpgsign=false commit -q -m "first"

probe="$work/probe.txt"
(cd "$repo" && VARNEL_TEST_PROBE="$probe" LD_PRELOAD="$preload" exec "$varnel") >"$work/app.out" 2>"$work/app.err" &
app=$!
for _ in $(seq 600); do
  grep -q '^frame ' "$probe" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.05
done
check "the first frame was drawn" grep -q '^frame ' "$probe"
xdotool mousemove 1279 1023
frame() { awk '/^frame / {print $2}' "$probe"; }
# The set-up of the watch and its first poll; then a frame count that must stand still.
sleep 5
f0=$(frame)
sleep 4
f1=$(frame)
check "no frame while nothing changes (frames $f0 then $f1)" [ "$f0" = "$f1" ]

now_ms() { date +%s%3N; }
# wait_for PATTERN: until the probe has a line matching it; prints the milliseconds it took.
wait_for() {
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
if ms=$(wait_for '^history.side.unstaged '); then echo "outside edit shown after $ms ms"; fi
check "an outside edit shows" grep -q '^history.side.unstaged ' "$probe"

git -C "$repo" -c commit.gpgsign=false commit -q -am "second"
if ms=$(wait_for '^history.commit.1 '); then echo "outside commit shown after $ms ms"; fi
check "an outside commit shows" grep -q '^history.commit.1 ' "$probe"
check "the committed edit left the working rows" bash -c "! grep -q '^history.side.unstaged ' '$probe'"

mkdir -p "$repo/new/folder"
echo "fresh" >"$repo/new/folder/file.txt"
git -C "$repo" add new
if ms=$(wait_for '^history.side.staged '); then echo "new folder staged outside shown after $ms ms"; fi
echo "again" >>"$repo/new/folder/file.txt"
if ms=$(wait_for '^history.side.unstaged '); then echo "edit inside the new folder shown after $ms ms"; fi
check "an edit inside a new folder shows" grep -q '^history.side.unstaged ' "$probe"

sleep 1
f2=$(frame)
sleep 3
f3=$(frame)
check "idle again afterwards (frames $f2 then $f3)" [ "$f2" = "$f3" ]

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
