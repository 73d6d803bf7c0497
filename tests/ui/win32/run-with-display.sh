#!/usr/bin/env bash
# Runs a Windows program under Wine on an X display: run-with-display.sh WINE PROGRAM...
# Wine makes windows only on an X display, and the desktop process of a Wine session keeps the
# display it started with. So the window's tests use a prefix of their own ($WINEPREFIX-window)
# and run one at a time. Inside a ctest run, tests/wine-session.sh keeps one X server and one
# Wine session up for all of them. Alone (a test program run by hand, or a session that is
# gone), each run gets an X server and a Wine session of its own, and ends the session before
# its X server goes, so that the next run starts one on its own display.
set -u
wine=$1
shift
export WINEPREFIX="${WINEPREFIX:?set WINEPREFIX}-window"
display_file=$WINEPREFIX.display
xvfb_pid_file=$WINEPREFIX.xvfb-pid
if [ -s "$display_file" ] && [ -f "$xvfb_pid_file" ] && kill -0 "$(cat "$xvfb_pid_file")" 2>/dev/null; then
  DISPLAY=:$(cat "$display_file") exec "$wine" "$@"
fi
exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" \
  bash -c '"$0" "$@"; status=$?; "$(dirname "$0")/wineserver" -k 2>/dev/null; exit $status' \
  "$wine" "$@"
