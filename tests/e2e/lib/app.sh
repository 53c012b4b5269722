# Driving the program under test through its probe file (sourced after display.sh, not run):
#   $probe  the VARNEL_TEST_PROBE file     $app  the program's PID     $wid  its window
#   start_app DIR TITLE [VAR=VALUE...]   starts the program in DIR with the probe on, waits for its
#                                        window and first frame, sets $app and $wid
#   stop_app                             SIGTERM, then checks that it ended with status 0
#   wait_for DESCRIPTION COMMAND...      runs the command every 50 ms, for up to 20 s
#   pos NAME / has NAME / frame          an item's centre in window pixels / whether it is in view
#                                        / the number of the last frame drawn
#   settle [N]                           waits until N (default 2) more frames were drawn
#   click NAME                           a left click on the item's centre
#   shot NAME                            a screenshot of the window to $artifacts/NAME.png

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

pos() { awk -v n="$1" '$1 == n { print $2, $3 }' "$probe"; }
has() { [ -n "$(pos "$1")" ]; }
frame() { awk '$1 == "frame" { print $2 }' "$probe" 2>/dev/null; }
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
shot() { import -window "$wid" "$artifacts/$1.png"; }

start_app() {
  local dir=$1 title=$2; shift 2
  probe="$work/probe-$title.txt"
  rm -f "$probe"
  (cd "$dir" && exec env VARNEL_TEST_PROBE="$probe" "$@" "$varnel") >"$work/app.out" 2>"$work/app.err" &
  app=$!
  wait_for "the first frame of $title was drawn" grep -q '^frame ' "$probe"
  wid=$(timeout 60 xdotool search --sync --onlyvisible --name "^$title\$" | head -1 || true)
  [ -n "$wid" ] || { echo "FAIL: no window titled $title"; exit 1; }
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
}

stop_app() {
  local rc
  check "the program is still running" kill -0 "$app"
  kill -TERM "$app"
  set +e
  wait "$app"
  rc=$?
  set -e
  app=""
  check "SIGTERM ends the program with status 0 (got $rc)" [ "$rc" -eq 0 ]
  if [ -s "$work/app.err" ]; then echo "--- standard error of varnel:"; cat "$work/app.err"; fi
}
