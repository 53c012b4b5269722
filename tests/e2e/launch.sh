#!/usr/bin/env bash
# End to end, as a user starts the program: in a fixture repository it opens exactly one window
# titled with the work tree's name (a screenshot goes to BUILD_DIR/e2e-artifacts/); outside any
# repository, or in one whose objects are named in SHA-256, it prints one line on standard error,
# exits 1 and opens no window. Runs its own Xvfb and ends only that server, by PID.
set -euo pipefail

build=$(cd "${1:?usage: launch.sh BUILD_DIR}" && pwd)
varnel="$build/varnel"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
artifacts="$build/e2e-artifacts"
mkdir -p "$artifacts"
[ -x "$varnel" ] || { echo "no varnel binary in $build"; exit 1; }
for tool in Xvfb xdotool xprop import identify git; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

# Mesa, GLFW and fontconfig keep allocations until exit that LeakSanitizer reports; our own code
# stays fully checked.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Mesa's driver is unloaded when the window system shuts down, before LeakSanitizer looks, and its
# allocations then have no library name for the suppressions to match. In a sanitizer build the
# driver is preloaded (after the ASan runtime, which must come first) so it stays mapped.
preload=""
asan_lib=$(ldd "$varnel" | awk '/libasan\.so/ {print $3}')
for dri in /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so /usr/lib/*/dri/swrast_dri.so; do
  if [ -n "$asan_lib" ] && [ -f "$dri" ]; then preload="$asan_lib $dri"; break; fi
done

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
start_display
windows_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }

# --- Outside any repository: the message, a newline, status 1, no window. ---
outside="$work/outside"
mkdir -p "$outside"
outside=$(cd "$outside" && pwd -P)
for args in "" "-x"; do
  set +e
  # shellcheck disable=SC2086
  (cd "$outside" && timeout 60 "$varnel" $args >"$work/out" 2>"$work/err")
  rc=$?
  set -e
  printf "Could not find a git repository in '%s' or in any of its parents\n" "$outside" >"$work/want"
  check "outside a repository (args '$args') exits 1" [ "$rc" -eq 1 ]
  check "outside a repository (args '$args') prints the discovery error" cmp -s "$work/want" "$work/err"
  check "outside a repository (args '$args') prints nothing on stdout" [ ! -s "$work/out" ]
done
# --- A repository in SHA-256: one clear line, status 1, no window. ---
sha256="$work/sha256-repo"
git init -q --object-format=sha256 "$sha256"
mkdir -p "$sha256/sub"
sha256=$(cd "$sha256" && pwd -P)
set +e
(cd "$sha256/sub" && timeout 60 "$varnel" >"$work/out" 2>"$work/err")
rc=$?
set -e
printf "This repository uses SHA-256 object names, which Varnel cannot read yet: '%s'\n" "$sha256" >"$work/want"
check "a SHA-256 repository exits 1" [ "$rc" -eq 1 ]
check "a SHA-256 repository prints its one line" cmp -s "$work/want" "$work/err"
check "no window was opened by the failed starts" [ "$(xdotool search --onlyvisible --name . 2>/dev/null | wc -l)" -eq 0 ]

# --- A fixture repository: one window titled with the work tree's name. ---
repo="$work/fixture-shell-repo"
export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.com
export GIT_AUTHOR_DATE="2024-01-02T03:04:05Z" GIT_COMMITTER_DATE="2024-01-02T03:04:05Z"
git init -q -b main "$repo"
for i in 1 2 3; do
  echo "line $i" >>"$repo/file.txt"
  git -C "$repo" add file.txt
  git -C "$repo" -c commit.gpgsign=false commit -q -m "commit $i"
done
echo "changed" >>"$repo/file.txt"

probe="$work/probe.txt"
(cd "$repo" && VARNEL_TEST_PROBE="$probe" LD_PRELOAD="$preload" exec "$varnel") >"$work/app.out" 2>"$work/app.err" &
app=$!
for _ in $(seq 600); do
  grep -q '^frame ' "$probe" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.05
done
check "the first frame was drawn" grep -q '^frame ' "$probe"
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^fixture-shell-repo$' | head -1 || true)
check "a window titled with the work tree's name exists" [ -n "$wid" ]
check "exactly one window is open" [ "$(windows_named .)" -eq 1 ]
if [ -n "$wid" ]; then
  check "WM_NAME is the work tree's name" bash -c "xprop -id '$wid' WM_NAME | grep -qx 'WM_NAME(STRING) = \"fixture-shell-repo\"'"
  geometry=$(xdotool getwindowgeometry "$wid" | awk '/Geometry/ {print $2}')
  check "the window is 1200x800 (got $geometry)" [ "$geometry" = "1200x800" ]
  check "the frame laid out the status row" grep -q '^panel.status ' "$probe"
  sleep 0.3
  import -window "$wid" "$artifacts/launch.png"
  check "a screenshot was saved" [ -s "$artifacts/launch.png" ]
  # A window that drew nothing (a failed shader, a skipped frame) is one flat colour.
  spread=$(identify -format '%[fx:standard_deviation]' "$artifacts/launch.png" 2>/dev/null || echo 0)
  check "the screenshot shows drawn content (spread $spread)" awk -v s="$spread" 'BEGIN { exit !(s > 0.005) }' 
fi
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
