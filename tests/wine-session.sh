#!/usr/bin/env bash
# One Wine session for a whole run of the Windows tests: wine-session.sh start|stop WINESERVER
#
# Without it every test program starts a Wine server and the prefix's services, which end a few
# seconds after the program does, and the next program pays for them again: most of the time of
# a Windows test run was that, not the tests (a console test that takes 0.2 s alone took 5 to
# 15 s inside the run). So a run starts one server that stays, for each of its two prefixes:
#   $WINEPREFIX         the console tests', shared by tests running side by side;
#   $WINEPREFIX-window  the window tests', with an X server of its own whose display number is
#                       kept in $WINEPREFIX-window.display, for run-with-display.sh. Those tests
#                       run one at a time, so they never share the display at once.
# stop ends exactly what start began: each prefix's server through itself (wineserver -k), and
# the X server by the process id start kept.
set -u
action=$1
wineserver=$2
# Without a prefix of its own (ctest run without the preset) the tests use Wine as they find it.
[ -n "${WINEPREFIX:-}" ] || exit 0
window_prefix=$WINEPREFIX-window
display_file=$window_prefix.display
xvfb_pid_file=$window_prefix.xvfb-pid
wine=$(dirname "$wineserver")/wine64

stop() {
  WINEPREFIX=$WINEPREFIX "$wineserver" -k 2>/dev/null
  WINEPREFIX=$window_prefix "$wineserver" -k 2>/dev/null
  if [ -f "$xvfb_pid_file" ]; then
    kill "$(cat "$xvfb_pid_file")" 2>/dev/null
    rm -f "$xvfb_pid_file"
  fi
  rm -f "$display_file"
  return 0
}

start() {
  stop  # what an earlier run that was cut short left
  # The servers stay until stop; setsid and closed streams so that ctest does not wait for them.
  WINEPREFIX=$WINEPREFIX setsid "$wineserver" -p </dev/null >/dev/null 2>&1
  # The prefix's services start with its first program: here, once, not inside a test's time.
  WINEPREFIX=$WINEPREFIX "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || return 1

  mkdir -p "$(dirname "$display_file")"
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp \
    3>"$display_file" </dev/null >/dev/null 2>&1 &
  echo $! >"$xvfb_pid_file"
  local waited=0
  until [ -s "$display_file" ]; do
    [ $waited -lt 100 ] || { echo "the X server for the window tests did not start"; return 1; }
    sleep 0.1
    waited=$((waited + 1))
  done
  WINEPREFIX=$window_prefix setsid "$wineserver" -p </dev/null >/dev/null 2>&1
  DISPLAY=:$(cat "$display_file") WINEPREFIX=$window_prefix "$wine" cmd.exe /c exit \
    </dev/null >/dev/null 2>&1 || return 1
  echo "Wine session up: $WINEPREFIX, and $window_prefix on display :$(cat "$display_file")"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop WINESERVER" >&2; exit 2 ;;
esac
