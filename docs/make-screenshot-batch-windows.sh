#!/usr/bin/env bash
# Regenerates docs/batch-window-windows.png: the real remote-upgrade.exe's batch window in the
# middle of a batch, under Wine, in a Wine desktop of its own (so that Wine draws the frame) on
# an X server of its own (Xvfb) at 96 dpi, inside a network namespace of its own with only
# loopback (tools/in-loopback-netns). Twelve Linux device-sims on 127.0.0.1 to 127.0.0.12, slowed
# to 400 kB/s each, the fifth refusing the login; the window opened with --devices, Enter.
#   docs/make-screenshot-batch-windows.sh [WINDOWS_BUILD_DIR [LINUX_DEVICE_SIM]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
sim=${2:-$root/build/default/sim/device-sim}
program=$build/ui/win32/remote-upgrade.exe
for f in "$program" "$sim"; do [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }; done
out=$here/batch-window-windows.png
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${WINE:-/usr/lib/wine/wine64}
[ -n "${WINDOW_SESSION:-}" ] || exec "$root/tools/window-session" --wine 900x640 "$0" "$@"

capture() {
  local work sim_pid port
  work=$(mktemp -d)
  # A history of its own: the user's stays as it was, and nothing is skipped for an earlier run.
  export REMOTE_UPGRADE_HISTORY="Z:$work/history.sqlite3"
  head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/firmware-v2.bin"
  "$sim" --port 0 --devices 12 --rate 400000 --fail 5:login --progress-interval-ms 300 \
    >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log")
  { echo "address,port"; for n in $(seq 1 12); do echo "127.0.0.$n,$port"; done; } >"$work/devices.csv"
  "$wine" explorer /desktop=RemoteUpgrade,900x640 "$program" \
    --devices "Z:${work//\//\\}\\devices.csv" "Z:${work//\//\\}\\firmware-v2.bin" &
  local desktop=""
  for _ in $(seq 1 100); do
    desktop=$(xdotool search --onlyvisible --name RemoteUpgrade 2>/dev/null | head -1 || true)
    [ -n "$desktop" ] && break
    sleep 0.2
  done
  sleep 4  # the window drawn and the file's SHA-256 shown
  xdotool windowfocus --sync "$desktop" 2>/dev/null || true
  xdotool key Return
  sleep 9  # some devices upgraded, some uploading, some waiting
  import -window root "$work/screen.png"
  kill "$sim_pid" 2>/dev/null || true
  /usr/lib/wine/wineserver -k || true
  convert "$work/screen.png" -trim +repage -strip "$out"
  rm -rf "$work"
}
capture
identify "$out"
