#!/usr/bin/env bash
# Runs a Windows program under Wine on an X server of its own: run-with-display.sh WINE PROGRAM...
# Wine makes windows only on an X display, and the desktop process of a Wine session keeps the
# display it started with. So the window's tests use a prefix of their own ($WINEPREFIX-window),
# run one at a time, and end their Wine session before their X server goes: the next test
# starts a session on its own display, and the console tests in the main prefix never share a
# session with a display that has gone.
set -u
wine=$1
shift
export WINEPREFIX="${WINEPREFIX:?set WINEPREFIX}-window"
exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" \
  bash -c '"$0" "$@"; status=$?; "$(dirname "$0")/wineserver" -k 2>/dev/null; exit $status' \
  "$wine" "$@"
