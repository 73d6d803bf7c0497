#!/usr/bin/env bash
# Regenerates docs/history-window-windows.png: the real remote-upgrade.exe's history window,
# opened with --history-window, under Wine, in a Wine desktop of its own (so that Wine draws the
# frame) on an X server of its own (Xvfb) at 96 dpi, inside a network namespace of its own with
# only loopback (tools/window-session). The history is made first by the Linux command line
# against device-sims on 127.0.0.x (docs/history-sample.sh); the times are shown in China's
# time, as a technician there sees them.
#   docs/make-screenshot-history-windows.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
linux=$(cd "${2:-$root/build/default}" && pwd)
program=$build/ui/win32/remote-upgrade.exe
for f in "$program" "$linux/sim/device-sim" "$linux/cli/remote-upgrade-cli"; do
  [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }
done
out=$here/history-window-windows.png
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# UTC+8 in the form both the C library and Windows' own runtime read (a zone's name such as
# Asia/Shanghai is lost on the latter, which then shows UTC).
export TZ=CST-8
wine=${WINE:-/usr/lib/wine/wine64}
[ -n "${WINDOW_SESSION:-}" ] || exec "$root/tools/window-session" --wine 1100x680 "$0" "$@"

work=$(mktemp -d)
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
"$here/history-sample.sh" "$linux" "$work/history.sqlite3"
export REMOTE_UPGRADE_HISTORY="Z:$work/history.sqlite3"
"$wine" explorer /desktop=RemoteUpgrade,1100x680 "$program" --history-window &
desktop=""
for _ in $(seq 1 100); do
  desktop=$(xdotool search --onlyvisible --name RemoteUpgrade 2>/dev/null | head -1 || true)
  [ -n "$desktop" ] && break
  sleep 0.2
done
[ -n "$desktop" ] || { echo "Wine's desktop did not appear" >&2; exit 1; }
sleep 4  # the window drawn and the rows read
import -window root "$work/screen.png"
convert "$work/screen.png" -trim +repage -strip "$out"
identify "$out"
