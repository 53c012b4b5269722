#!/usr/bin/env bash
# End to end: the window opens as it was closed. The first run writes the settings file when it
# ends (size, position, the repository among the recent ones); a second run with a file edited by
# hand opens at that size in its theme despite a broken line (said in the message line: see the
# screenshot), and writes the file back whole without it. Runs its own Xvfb and ends only that server and the program.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: settings.sh BUILD_DIR}" Xvfb xdotool git
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start_display
repo="$work/kept repo"
git_fixture "$repo"
file="$XDG_CONFIG_HOME/varnel/settings"
key() { awk -F' = ' -v k="$1" '$1 == k { print $2 }' "$file"; }

start_app "$repo" "kept repo"
stop_app
check "the settings file was written when the window closed" test -s "$file"
check "it keeps the window's size" [ "$(key window.width)" = 1200 ]
check "it keeps the repository among the recent ones" [ "$(key recent)" = "$repo" ]

printf '%s\n' 'window.width = 900' 'window.height = 600' 'theme = light' 'this line is broken' "recent = /elsewhere" >"$file"
start_app "$repo" "kept repo"
geometry=$(xdotool getwindowgeometry "$wid" | awk '/Geometry:/ { print $2 }')
check "the window opens at the kept size (got $geometry)" [ "$geometry" = 900x600 ]
settle
shot settings-light
stop_app
check "the file is written back without the broken line" bash -c "! grep -q broken '$file'"
check "the kept size stays" [ "$(key window.width)" = 900 ]
check "the theme stays" [ "$(key theme)" = light ]
check "this repository comes first, the other one after it" \
  [ "$(awk -F' = ' '$1 == "recent" { print $2 }' "$file" | tr '\n' '|')" = "$repo|/elsewhere|" ]

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
