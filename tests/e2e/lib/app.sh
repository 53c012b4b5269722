# Driving the program under test through its probe file (sourced after display.sh, not run):
#   $probe  the VARNEL_TEST_PROBE file     $app  the program's PID     $wid  its window
#   $varnel the program under test         $artifacts where screenshots go
#   e2e_setup BUILD_DIR TOOL...          checks the program and the tools, sets $varnel, $artifacts
#   start_app DIR TITLE [VAR=VALUE...]   starts the program in DIR with the probe on, waits for its
#                                        window and first frame, sets $app and $wid
#   stop_app                             SIGTERM, then checks that it ended with status 0
#   wait_for DESCRIPTION COMMAND...      runs the command every 50 ms, for up to 20 s (wait_tries=N: N rounds instead of 400)
#   pos NAME / has NAME / frame          an item's centre in window pixels / whether it is in view
#                                        / the number of the last frame drawn
#   settle [N]                           waits until N (default 2) more frames were drawn, or until
#                                        the program has gone to sleep with nothing left to draw
#   click NAME / double_click NAME       a left click / double click on the item's centre
#   shot NAME                            a screenshot of the window to $artifacts/NAME.png
#   git_fixture DIR                      `git init` of branch main, with a fixed identity and date
#   twenty_lines DIR FILE N...           one commit of a 20-line file, then lines N changed
#   leak_checked_preload                 sets $preload for a run with LeakSanitizer on (see below)

e2e_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

e2e_setup() {
  local tool
  build=$(cd "$1" && pwd)
  shift
  varnel="$build/varnel"
  artifacts="$build/e2e-artifacts"
  mkdir -p "$artifacts"
  [ -x "$varnel" ] || { echo "no varnel binary in $build"; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
  done
}

git_fixture() {
  export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.com
  export GIT_AUTHOR_DATE="2024-01-02T03:04:05Z" GIT_COMMITTER_DATE="2024-01-02T03:04:05Z"
  git init -q -b main "$1"
}

# twenty_lines DIR FILE N...: a repository whose one commit ("twenty lines") holds FILE with the
# lines "line 1" to "line 20", and whose work tree then has " changed" after each line N.
twenty_lines() {
  local dir=$1 file=$2 n
  shift 2
  git_fixture "$dir"
  seq -f 'line %g' 1 20 >"$dir/$file"
  git -C "$dir" add "$file"
  git -C "$dir" -c commit.gpgsign=false commit -q -m "twenty lines"
  for n in "$@"; do sed -i "s/^line $n\$/line $n changed/" "$dir/$file"; done
}

# Mesa's driver is unloaded when the window system shuts down, before LeakSanitizer looks, and its
# allocations then have no library name for the suppressions to match. In a sanitizer build the
# driver is preloaded (after the ASan runtime, which must come first) so it stays mapped; Mesa,
# GLFW and fontconfig keep allocations until exit, which lsan.supp names, and our own code stays
# fully checked. Pass LD_PRELOAD="$preload" to start_app. Such a run never gives the window the
# keyboard focus: the X input stack then allocates from modules it unloads before exit, and
# LeakSanitizer would report those blocks with no library name that a suppression could match.
leak_checked_preload() {
  local asan_lib dri
  focus=no
  export LSAN_OPTIONS="suppressions=$e2e_lib/../lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  preload=""
  asan_lib=$(ldd "$varnel" | awk '/libasan\.so/ {print $3}')
  for dri in /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so /usr/lib/*/dri/swrast_dri.so; do
    if [ -n "$asan_lib" ] && [ -f "$dri" ]; then preload="$asan_lib $dri"; break; fi
  done
}

wait_for() {  # $wait_tries (default 400) rounds of 50 ms
  local what=$1; shift
  for _ in $(seq "${wait_tries:-400}"); do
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
# Queued input is fed to the program a frame at a time, so the screen shows the last input only
# after a few frames. When the program is asleep (its last frame says "idle") and no frame has come
# for a quarter of a second, input sent before the call has long been delivered: there is nothing
# more to wait for.
asleep() { grep -q '^frame [0-9]* idle$' "$probe" 2>/dev/null; }
settle() {
  local start n=${1:-2} now last quiet=0
  start=$(frame)
  last=$start
  for _ in $(seq 200); do
    now=$(frame)
    [ "$now" -ge $((start + n)) ] 2>/dev/null && break
    if [ "$now" = "$last" ] && asleep; then quiet=$((quiet + 1)); else quiet=0; fi
    [ "$quiet" -ge 5 ] && break
    last=$now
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
double_click() {
  local xy
  xy=$(pos "$1")
  [ -n "$xy" ] || { echo "FAIL: no item $1 to double-click"; fails=$((fails + 1)); return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove --window "$wid" $xy click --repeat 2 --delay 80 1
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
  if [ "${focus:-yes}" = yes ]; then xdotool windowfocus --sync "$wid" 2>/dev/null || true; fi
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
