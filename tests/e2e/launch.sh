#!/usr/bin/env bash
# End to end, as a user starts the program: in a fixture repository it opens exactly one window
# titled with the work tree's name (a screenshot goes to BUILD_DIR/e2e-artifacts/); outside any
# repository, or in one whose objects are named in SHA-256, it prints one line on standard error,
# exits 1 and opens no window. Runs its own Xvfb and ends only that server, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: launch.sh BUILD_DIR}" Xvfb xdotool xprop import identify git
# This run keeps LeakSanitizer on: our own code stays fully checked.
leak_checked_preload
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
git_fixture "$repo"
for i in 1 2 3; do
  echo "line $i" >>"$repo/file.txt"
  git -C "$repo" add file.txt
  git -C "$repo" -c commit.gpgsign=false commit -q -m "commit $i"
done
echo "changed" >>"$repo/file.txt"

start_app "$repo" fixture-shell-repo LD_PRELOAD="$preload"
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
stop_app

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
