# Shared by the end-to-end scripts and the idle benchmark (sourced, not run): a scratch directory,
# a private Xvfb server that is ended by its PID only, cleanup of the app under test, and `check`.
#   source lib/display.sh; start_display    → $work, $DISPLAY; set $app to the app's PID

work=$(mktemp -d)
# The program keeps its settings under XDG_CONFIG_HOME: a run under test keeps them here, never in
# the user's own folder.
export XDG_CONFIG_HOME="$work/config"
xpid=""
app=""
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; fi
  if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_display() {  # [SCREEN], default 1280x1024x24
  # -noreset: properties set on the root window (a script may set Xft.dpi) outlive their client.
  Xvfb -displayfd 4 -screen 0 "${1:-1280x1024x24}" -nolisten tcp -noreset 4>"$work/display" 2>/dev/null &
  xpid=$!
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
}

fails=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
