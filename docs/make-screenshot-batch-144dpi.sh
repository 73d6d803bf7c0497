#!/usr/bin/env bash
# Regenerates docs/batch-window-qt-144dpi.png and docs/batch-window-windows-144dpi.png: the real
# batch windows at 144 dpi (150 %) on a 1366x768 screen, a technician's laptop, each after a batch
# of twelve devices without restarts (the fifth refusing the login, 限速 100 Mbit/s): whole on the
# screen, the failed row marked, the totals line's end, 重启这些设备 offered. On an X server of
# its own (Xvfb) inside a network namespace of its own with only loopback (tools/window-session).
# Qt takes the screen's dots per inch from QT_FONT_DPI; Wine from the LogPixels value of a prefix
# of the pictures' own, where its desktop (explorer /desktop) draws the frame.
#   docs/make-screenshot-batch-144dpi.sh [BUILD_DIR [WINDOWS_BUILD_DIR]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
windows=$(cd "${2:-$root/build/windows}" && pwd)
program=$build/ui/qt/remote-upgrade
exe=$windows/ui/win32/remote-upgrade.exe
sim=$build/sim/device-sim
for f in "$program" "$exe" "$sim"; do [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }; done
export WINEPREFIX=${WINEPREFIX:-$windows/wineprefix-144dpi} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=${WINE:-/usr/lib/wine/wine64}
[ -n "${WINDOW_SESSION:-}" ] || exec "$root/tools/window-session" --wine 1366x768 "$0" "$@"

work=$(mktemp -d)
sim_pid="" program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
head -c $((512 * 1024)) /dev/urandom >"$work/fw-2.0.bin"
"$sim" --port 0 --devices 12 --fail 5:login --progress-interval-ms 50 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log")
[ -n "$port" ] || { cat "$work/sim.log" >&2; exit 1; }
{ echo "address,port"; for n in $(seq 1 12); do echo "127.0.0.$n,$port"; done; } >"$work/devices.csv"

await_window() {  # title: the id of the first visible window with exactly that title
  for _ in $(seq 1 300); do
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 && return 0
    sleep 0.1
  done
  return 1
}
# 限速 100, by keyboard: Shift+Tab from 开始 past the table and the six rollout fields to 限速;
# then back to 开始 and Enter; the batch ends within seconds.
run_batch() {
  for _ in 1 2 3 4 5 6 7; do xdotool key shift+Tab; sleep 0.1; done
  xdotool type 100
  for _ in 1 2 3 4 5 6 7; do xdotool key Tab; sleep 0.1; done
  xdotool key Return
  for _ in $(seq 1 300); do
    [ "$(grep -c 'closed by the tool' "$work/sim.log")" -ge "$1" ] && break
    sleep 0.1
  done
  sleep 2
}
picture() {  # name: the screen, cut to what is not black
  import -window root "$work/screen.png"
  convert "$work/screen.png" -trim +repage -strip "$here/$1"
  identify "$here/$1"
}

# --- Qt ----------------------------------------------------------------------------------------
export REMOTE_UPGRADE_HISTORY="$work/history-qt.sqlite3"
QT_FONT_DPI=144 "$program" --devices "$work/devices.csv" "$work/fw-2.0.bin" &
program_pid=$!
window=$(await_window '批量升级') || { echo "the Qt batch window did not appear" >&2; exit 1; }
sleep 2
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
run_batch 12
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "Qt batch window at 144 dpi: ${WIDTH}x${HEIGHT} at ${X},${Y} on 1366x768"
picture batch-window-qt-144dpi.png
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""

# --- Win32 under Wine ------------------------------------------------------------------------
export REMOTE_UPGRADE_HISTORY="Z:$work/history-windows.sqlite3"
for key in 'HKCU\Control Panel\Desktop' \
  'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'; do
  "$wine" reg add "$key" /v LogPixels /t REG_DWORD /d 144 /f >/dev/null
done
/usr/lib/wine/wineserver -w
"$root/tools/in-loopback-netns" --wineserver
before=$(grep -c 'closed by the tool' "$work/sim.log")
"$wine" explorer /desktop=RemoteUpgrade,1366x768 "$exe" \
  --devices "Z:${work//\//\\}\\devices.csv" "Z:${work//\//\\}\\fw-2.0.bin" &
program_pid=$!
# Inside Wine's desktop the window is no X window of its own: the desktop takes the keys.
desktop=$(await_window 'RemoteUpgrade - Wine desktop') || { echo "Wine's desktop did not appear" >&2; exit 1; }
sleep 5  # the window drawn and the file's SHA-256 shown
xdotool windowfocus --sync "$desktop" 2>/dev/null || true
run_batch $((before + 12))
picture batch-window-windows-144dpi.png
