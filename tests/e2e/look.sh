#!/usr/bin/env bash
# End to end, as a user looks at the window: screenshots of the real window to
# BUILD_DIR/e2e-artifacts/look-*.png, to be looked at, and the checks a screenshot can answer:
#   look-1-working   a small repository with a partly staged file and an untracked one, the
#                    working rows and the unstaged side with its diff
#   look-2-open      the generated benchmark repository as it opens (when it has been generated:
#                    bench/ makes it under /var/tmp/varnel-bench/repo; VARNEL_LOOK_REPO names another)
#   look-3-commit    a selected commit with its details and diff
#   look-4-branches  the branch list scrolled down
#   look-5-light     the light theme
#   look-6-hidpi     the small repository on a screen of twice the pixel density
# Runs its own Xvfb and ends only that server and the programs it started, by PID.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/display.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/app.sh"
e2e_setup "${1:?usage: look.sh BUILD_DIR}" Xvfb xdotool xprop import convert git
# As in stage_commit.sh: the X input stack leaves blocks LeakSanitizer cannot attribute.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start_display 2560x1700x24  # room for the window at twice the pixel density

# The colour a screenshot shows at window pixel "X Y" / at an item's centre, as "R G B".
pixel_at() {
  local x=${1% *} y=${1#* }
  convert "$artifacts/$2.png" -format "%[fx:int(255*p{$x,$y}.r+0.5)] %[fx:int(255*p{$x,$y}.g+0.5)] %[fx:int(255*p{$x,$y}.b+0.5)]" info:
}
pixel() { pixel_at "$(pos "$1")" "$2"; }
# near "R G B" "R G B" TOLERANCE
near() {
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { split(a, x, " "); split(b, y, " ");
    for (i = 1; i <= 3; i++) { d = x[i] - y[i]; if (d < -t || d > t) exit 1 } }'
}
brightness() { awk -v c="$1" 'BEGIN { split(c, x, " "); print 0.2126 * x[1] + 0.7152 * x[2] + 0.0722 * x[3] }'; }

# --- A small repository: main and a tag on the tip, a file with one of its two hunks staged. ---
repo="$work/look-fixture"
export GIT_AUTHOR_NAME="Ada Lovelace" GIT_AUTHOR_EMAIL=ada@example.com
export GIT_COMMITTER_NAME="Ada Lovelace" GIT_COMMITTER_EMAIL=ada@example.com
export GIT_AUTHOR_DATE="2024-01-02T03:04:05Z" GIT_COMMITTER_DATE="2024-01-02T03:04:05Z"
git init -q -b main "$repo"
for i in $(seq 1 30); do echo "line $i of the notes"; done >"$repo/notes.txt"
echo "first" >"$repo/readme.md"
git -C "$repo" add .
git -C "$repo" -c commit.gpgsign=false commit -q -m "Start the notes"
git -C "$repo" checkout -q -b topic
echo "second" >>"$repo/readme.md"
git -C "$repo" -c commit.gpgsign=false commit -qam "Say more in the readme"
git -C "$repo" checkout -q main
git -C "$repo" -c commit.gpgsign=false merge -q --no-ff -m "Merge the topic" topic
git -C "$repo" tag v1.0
sed -i -e 's/^line 3 of/line 3, now changed, of/' -e 's/^line 27 of/line 27, also changed, of/' "$repo/notes.txt"
git -C "$repo" diff -U3 notes.txt | awk '/^@@/ { n++ } n < 2' | git -C "$repo" apply --cached
echo "scratch" >"$repo/untracked.txt"
check "the fixture has a partly staged file" test "$(git -C "$repo" status --porcelain=v1 notes.txt)" = "MM notes.txt"

start_app "$repo" look-fixture
wait_for "both working rows are listed" has history.side.staged
click history.side.unstaged
wait_for "the unstaged side shows its hunk buttons" has diff.hunk_button.0.0
xdotool mousemove --window "$wid" 1190 790
settle
shot look-1-working
at_one="$(pos history.commit.0) $(pos files.open.unstaged.0) $(pos diff.hunk_button.0.0)"
# The tip's first chip ("main", lane 0) shows the lane colour at 35 % over the panel.
if has history.chip_margin.2.0 || has history.chip_margin.0.0; then
  chip=history.chip_margin.0.0
  has "$chip" || chip=history.chip_margin.2.0
  shown=$(pixel "$chip" look-1-working)
  check "a lane-0 chip shows as about (58, 80, 114) (got $shown)" near "$shown" "58 80 114" 3
else
  check "the tip's chip is drawn" false
fi
# The selected row is the strongest fill of the history, a hovered row weaker, the panel plainest.
xdotool mousemove --window "$wid" $(pos history.side.staged)
settle
shot look-1-hover
selected=$(pixel history.side.unstaged look-1-hover)
hovered=$(pixel history.side.staged look-1-hover)
check "selected row ($selected) brighter than hovered row ($hovered)" \
  awk -v s="$(brightness "$selected")" -v h="$(brightness "$hovered")" 'BEGIN { exit !(s > h + 10) }'
stop_app

# --- The generated benchmark repository. ---
big=${VARNEL_LOOK_REPO:-/var/tmp/varnel-bench/repo}
if git -C "$big" rev-parse --git-dir >/dev/null 2>&1; then
  title=$(basename "$(git -C "$big" rev-parse --show-toplevel)")
  start_app "$big" "$title"
  wait_for "the history is listed" has history.commit.0
  xdotool mousemove --window "$wid" 1190 790
  settle
  shot look-2-open

  click history.commit.2
  wait_for "the commit's details are drawn" has details.author
  wait_for "its diff is drawn" has diff.file.0
  xdotool mousemove --window "$wid" 1190 790
  settle
  shot look-3-commit

  # shellcheck disable=SC2046
  xdotool mousemove --window "$wid" $(pos panel.branches)
  first=$(awk '$1 ~ /^branches\.local\./ { print $1; exit }' "$probe")
  xdotool click --repeat 20 --delay 30 5
  settle 4
  check "the branch list scrolled ($first left the view)" bash -c "! grep -q '^$first ' '$probe'"
  shot look-4-branches
  stop_app

  start_app "$big" "$title" VARNEL_TEST_THEME=light
  wait_for "the history is listed" has history.commit.0
  click history.commit.1
  wait_for "the commit's details are drawn" has details.author
  xdotool mousemove --window "$wid" 1190 790
  settle
  shot look-5-light
  background=$(pixel_at "1195 795" look-5-light)  # the status row's right end
  check "the light theme shows a light background (got $background)" \
    awk -v b="$(brightness "$background")" 'BEGIN { exit !(b > 200) }'
  stop_app
else
  echo "note: no generated benchmark repository at $big; its screenshots are left out"
fi

# --- Twice the pixel density: the same points, twice the pixels, the same layout. ---
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	192
"
start_app "$repo" look-fixture
wait_for "both working rows are listed" has history.side.staged
click history.side.unstaged
wait_for "the unstaged side shows its hunk buttons" has diff.hunk_button.0.0
xdotool mousemove --window "$wid" 2390 1590
settle
shot look-6-hidpi
geometry=$(xdotool getwindowgeometry "$wid" | awk '/Geometry/ {print $2}')
check "the window is 2400x1600 pixels at scale 2 (got $geometry)" [ "$geometry" = "2400x1600" ]
# Every item sits where it sat at scale 1, in points: twice as far in pixels.
at_two="$(pos history.commit.0) $(pos files.open.unstaged.0) $(pos diff.hunk_button.0.0)"
check "the layout is the same in points (scale 1: $at_one; scale 2: $at_two)" \
  awk -v a="$at_one" -v b="$at_two" 'BEGIN { n = split(a, x, " "); split(b, y, " "); if (n != 6) exit 1;
    for (i = 1; i <= n; i++) { d = y[i] - 2 * x[i]; if (d < -2 || d > 2) exit 1 } }'
stop_app
xprop -root -remove RESOURCE_MANAGER

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
