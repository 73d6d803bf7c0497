#!/usr/bin/env bash
# Regenerates the pictures of the box that a failed step shows, with the step's message and the
# line that says which device and why: docs/box-login-refused.png from the Linux window, and with
# --windows docs/box-login-refused-windows.png from remote-upgrade.exe under Wine. The real
# program on an X server of its own (Xvfb) at 96 dpi, against a device-sim on 127.0.0.1 that
# refuses every login, inside a network namespace with only loopback (tools/window-session).
# The address field is read back and must say 127.0.0.1 before 升级 is pressed.
#   docs/make-screenshot-boxes.sh [BUILD_DIR [LINUX_DEVICE_SIM]]
#   docs/make-screenshot-boxes.sh --windows [WINDOWS_BUILD_DIR [LINUX_DEVICE_SIM]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
windows=""
[ "${1:-}" = --windows ] && { windows=yes; shift; }
sim=${2:-$root/build/default/sim/device-sim}
if [ -n "$windows" ]; then
  build=$(cd "${1:-$root/build/windows}" && pwd)
  program=$build/ui/win32/remote-upgrade.exe
  out=$here/box-login-refused-windows.png
  export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  session=(--wine)
else
  build=$(cd "${1:-$root/build/default}" && pwd)
  program=$build/ui/qt/remote-upgrade
  out=$here/box-login-refused.png
  session=()
fi
for f in "$program" "$sim"; do [ -e "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }; done
[ -n "${WINDOW_SESSION:-}" ] ||
  exec "$root/tools/window-session" "${session[@]}" 800x600 "$0" ${windows:+--windows} "$@"

work=$(mktemp -d)
# A history of its own: the user's stays as it was.
export REMOTE_UPGRADE_HISTORY="$work/history.sqlite3"
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  [ -n "$windows" ] && { /usr/lib/wine/wineserver -k 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
head -c 100000 /dev/urandom >"$work/firmware.bin"
image=$work/firmware.bin
"$sim" --port 0 --fail 1:login >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log")
[ -n "$port" ] || { echo "device-sim did not start" >&2; exit 1; }

if [ -n "$windows" ]; then
  image="Z:${image//\//\\}"
  /usr/lib/wine/wine64 "$program" &
else
  "$program" &
fi
pids+=($!)
window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --name '^远程升级$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
sleep 1
# The form is laid out for 482 pixels across and scaled by the font: the controls' centres at
# that size, times the window's real width over it.
width=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
at() { echo $(($1 * width / 482)) $(($2 * width / 482)); }
click() { xdotool mousemove --window "$window" $(at "$1" "$2") click 1; sleep 0.2; }
replace() { click "$1" "$2"; xdotool key ctrl+a; xdotool type --delay 60 "$3"; sleep 0.2; }
replace 244 22 "$image"   # edtImagePath
replace 140 78 127.0.0.1  # edtIP
replace 140 110 "$port"   # edtPort
click 140 78
xdotool key ctrl+a ctrl+c
sleep 0.3
typed=$(xclip -o -selection clipboard 2>/dev/null || true)
[ "$typed" = 127.0.0.1 ] || { echo "the address field says '$typed': not pressing 升级" >&2; exit 1; }
[ -n "$windows" ] && "$root/tools/in-loopback-netns" --wineserver
click 432 206  # btnUpgrade
box=""
for _ in $(seq 1 100); do
  box=$(xdotool search --onlyvisible --name '^远程升级$' 2>/dev/null | grep -v "^$window\$" | head -1 || true)
  [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || { echo "no message box appeared" >&2; exit 1; }
sleep 0.5
import -window root "$work/screen.png"
convert "$work/screen.png" -trim +repage -strip "$out"
identify "$out"
