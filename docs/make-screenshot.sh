#!/usr/bin/env bash
# Regenerates docs/main-window.png: the real window, as the program starts, on an X server of
# its own (Xvfb) at 96 dpi. Usage: docs/make-screenshot.sh [path/to/remote-upgrade]
# Needs xvfb, xauth and imagemagick (tools/packages.txt). The window is never pressed, so the
# program connects to nothing; and it runs in a network namespace of its own with only loopback
# (tools/window-session), like every drive of a real window.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../build/default/ui/qt/remote-upgrade}
[ -x "$program" ] || { echo "no program at $program: build it first (cmake --build --preset default)" >&2; exit 1; }
out=$here/main-window.png
[ -n "${WINDOW_SESSION:-}" ] || exec "$here/../tools/window-session" 800x600 "$0" "$@"

# Runs inside the X server's session: starts the window, waits until it has been drawn, then
# takes the screen (black everywhere but the window, no window manager) and trims it to the
# window.
capture() {
  local program=$1 out=$2 work
  work=$(mktemp -d)
  "$program" &
  local pid=$!
  local drawn=""
  for _ in $(seq 1 50); do
    sleep 0.2
    import -window root "$work/screen.png"
    # A drawn window is the only thing on the screen that is not black.
    if [ "$(convert "$work/screen.png" -format '%[fx:maxima.r]' info:)" != "0" ]; then
      sleep 0.5  # let the first paint finish
      import -window root "$work/screen.png"
      drawn=yes
      break
    fi
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$drawn" ] || { echo "the window did not appear" >&2; rm -rf "$work"; return 1; }
  convert "$work/screen.png" -trim +repage -strip "$out"
  rm -rf "$work"
}
capture "$program" "$out"
identify "$out"
