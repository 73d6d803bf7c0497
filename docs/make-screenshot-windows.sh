#!/usr/bin/env bash
# Regenerates docs/main-window-windows.png: the real remote-upgrade.exe as it starts, under Wine,
# in a Wine desktop of its own (so that Wine draws the Windows frame and caption) on an X server
# of its own (Xvfb) at 96 dpi. Usage: docs/make-screenshot-windows.sh [path/to/remote-upgrade.exe]
# Needs the packages of tools/packages-windows.txt (wine64, fonts-wine, fonts-wqy-microhei, xvfb,
# xauth, imagemagick). The window is never pressed, so the program connects to nothing; and it
# runs in a network namespace of its own with only loopback (tools/window-session), like every
# drive of a real window, with a Wine server started inside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
program=${1:-$root/build/windows/ui/win32/remote-upgrade.exe}
[ -f "$program" ] || { echo "no program at $program: build it first (cmake --build --preset windows)" >&2; exit 1; }
out=$here/main-window-windows.png
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${WINE:-/usr/lib/wine/wine64}
[ -n "${WINDOW_SESSION:-}" ] || exec "$root/tools/window-session" --wine 800x600 "$0" "$@"

# Runs inside the X server's session: starts the program in a 800x600 Wine desktop, waits until
# the window has been drawn on the desktop's plain background, takes the screen and trims the
# background away.
capture() {
  local work
  work=$(mktemp -d)
  "$wine" explorer /desktop=RemoteUpgrade,800x600 "$program" &
  local drawn=""
  for _ in $(seq 1 80); do
    sleep 0.25
    import -window root "$work/screen.png"
    # The bare desktop trims to nothing; the window trims to itself.
    if [ "$(convert "$work/screen.png" -trim -format '%w' info: 2>/dev/null)" -gt 100 ]; then
      sleep 1  # let the first paint finish
      import -window root "$work/screen.png"
      drawn=yes
      break
    fi
  done
  /usr/lib/wine/wineserver -k || true
  [ -n "$drawn" ] || { echo "the window did not appear" >&2; rm -rf "$work"; return 1; }
  convert "$work/screen.png" -trim +repage -strip "$out"
  rm -rf "$work"
}
capture
identify "$out"
