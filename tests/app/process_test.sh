#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real program as a user meets it, on the display in $DISPLAY: exactly one
# window titled tolvo_serial_sample; with a pty linked at /dev/ttyUSB31 (COM 64,
# needs root; PORT=/dev/ttyAMA0 takes COM 97 instead, as on an ARM board) a
# connect, frames on the line and the port held; a close request ends it with
# exit code 0, releases the port, and nothing is printed.
# Usage: [PORT=/dev/ttyXXXn] process_test.sh PROGRAM WM_CLOSE [SCREENSHOT.png]
set -uo pipefail
# As root, a /dev of its own for the pty's link and a lock directory of its
# own: the machine's are shared with every other program on it, and with
# another run of the tests. Under the ARM emulator (PORT set) the chroot's
# are already the test's own.
if [ "$(id -u)" = 0 ] && [ -z "${PORT:-}" ] && [ -z "${TOLVO_SANDBOXED:-}" ]; then
  TOLVO_SANDBOXED=1 exec bash "$(dirname "$0")/../support/sandbox.sh" \
    bash -c 'mount -t tmpfs -o mode=1777 tolvo-lock "$(realpath /var/lock)" && exec bash "$0" "$@"' "$0" "$@"
fi
prog=$1 closer=$2 shot=${3:-}
# $work, the background processes in $pids ended at the exit, wait_until
# and its limit of 60 s: generous, for a loaded 2-core machine or qemu-user;
# an idle machine never comes near it.
source "$(dirname "$0")/../support/servers.sh"
fail() { echo "FAIL: $*"; exit 1; }

openbox --sm-disable >"$work/openbox.log" 2>&1 & pids+=($!)
# The window manager is up once it has named itself and told the work area.
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' && xprop -root _NET_WORKAREA | grep -q =; }
wait_until $limit wm_up || fail "openbox did not start: $(tail -3 "$work/openbox.log")"

port=${PORT:-/dev/ttyUSB31}
n=${port##*[!0-9]}
case $port in
  /dev/ttyS*) com=$((n + 1)) ;; /dev/ttyUSB*) com=$((n + 33)) ;;
  /dev/ttyACM*) com=$((n + 65)) ;; /dev/ttyAMA*) com=$((n + 97)) ;;
  *) fail "PORT=$port is not in the COM table" ;;
esac
far=
if [ "$(id -u)" = 0 ] && [ ! -e "$port" ]; then
  socat pty,rawer,link="$port" pty,rawer,link="$work/far" & pids+=($!)
  wait_until $limit test -e "$port" -a -e "$work/far"
  [ -e "$port" ] && far="$work/far"
fi
[ -n "$far" ] || echo "note: no pty at $port (needs root and a free name): connect steps skipped"

"$prog" >"$work/out" 2>"$work/err" & app=$!
pids+=($app)
wid=$(timeout $limit xdotool search --sync --onlyvisible --pid "$app" --name '^tolvo_serial_sample$' | head -n1)
[ -n "$wid" ] || fail "no window titled tolvo_serial_sample appeared"
# Managed: the window manager has framed it (it places it before mapping).
framed() { xprop -id "$wid" _NET_FRAME_EXTENTS | grep -q =; }
wait_until $limit framed || fail "the window manager did not frame the window"
count=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | wc -l)
[ "$count" = 1 ] || fail "expected exactly one visible window, saw $count"
[ "$(xdotool getwindowname "$wid")" = tolvo_serial_sample ] || fail "wrong title"
# Docks match the window to its desktop entry by its class: both of its
# parts are the entry's name, the app's id.
id=$(sed -n 's/^set(TOLVO_APP_ID \(.*\))$/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
class=$(xprop -id "$wid" WM_CLASS)
[ "$class" = "WM_CLASS(STRING) = \"$id\", \"$id\"" ] || fail "the window's class is not the app's id ${id:-?}: $class"

# Centred on the work area, frame included, as the window manager placed it.
read -r wa_x wa_y wa_w wa_h < <(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | cut -d' ' -f1-4)
read -r left right top bottom < <(xprop -id "$wid" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
eval "$(xwininfo -id "$wid" | awk -F: '/Absolute upper-left X/ {print "cx=" $2} /Absolute upper-left Y/ {print "cy=" $2}
  /^ *Width/ {print "cw=" $2} /^ *Height/ {print "ch=" $2}' | tr -d ' ')"
fx=$((cx - left)) fy=$((cy - top)) fw=$((cw + left + right)) fh=$((ch + top + bottom))
want_x=$((wa_x + (wa_w - fw) / 2)) want_y=$((wa_y + (wa_h - fh) / 2))
[ $((fx - want_x)) -le 3 ] && [ $((want_x - fx)) -le 3 ] && [ $((fy - want_y)) -le 3 ] && [ $((want_y - fy)) -le 3 ] ||
  fail "the frame is at $fx,$fy (${fw}x$fh), not centred on the work area at $want_x,$want_y"

# The layout grows with the text scale (GDK_DPI_SCALE); so do the click points.
at() { awk -v s="${GDK_DPI_SCALE:-1}" -v x="$1" -v y="$2" 'BEGIN {printf "%d %d", x * s + 0.5, y * s + 0.5}'; }

if [ -n "$far" ]; then
  exec 3<>"$far"
  # The COM number into the spin control, then "Verbinden".
  xdotool mousemove --window "$wid" $(at 120 43) click --repeat 3 --delay 80 1 type --delay 50 "$com"
  xdotool key Tab
  xdotool mousemove --window "$wid" $(at 221 45) click 1
  wait_until $limit eval '! flock -n "$port" true' || fail "after Verbinden the port is not held"
  # "Senden" of the bit row with bit 0: the module must see I @ A CR.
  xdotool mousemove --window "$wid" $(at 232 131) click 1
  got=$(timeout $limit head -c 4 <&3 | od -An -tx1 | tr -d ' \n')
  [ "$got" = "4940410d" ] || fail "bit frame on the line was '$got'"
  # Bit 1 ticked, then "Senden" of the byte: O (output) @ B CR.
  xdotool mousemove --window "$wid" $(at 80 208) click 1
  xdotool mousemove --window "$wid" $(at 230 201) click 1
  got=$(timeout $limit head -c 4 <&3 | od -An -tx1 | tr -d ' \n')
  [ "$got" = "4f40420d" ] || fail "byte frame on the line was '$got'"
  # "Lesen": answer the request like a module would.
  ( req=$(timeout $limit head -c 2 <&3 | od -An -tx1 | tr -d ' \n'); [ "$req" = 490d ] && printf '12\r' >&3 ) &
  responder=$!
  xdotool mousemove --window "$wid" $(at 230 273) click 1
  wait "$responder" || fail "no input request 'I' CR on the line"
  # Only for the picture: the reply shown. Nothing is checked after it.
  [ -n "$shot" ] && sleep 0.3
fi

[ -n "$shot" ] && import -window "$wid" -frame "$shot"

"$closer" "$wid" || fail "could not send the close request"
wait_until $limit eval '! kill -0 "$app" 2>/dev/null' || fail "the program still runs $limit s after the close request"
wait "$app"; code=$?
[ "$code" = 0 ] || fail "exit code $code"
if [ -n "$far" ]; then
  flock -n "$port" true || fail "the port is still held after the program ended"
fi
if [ -s "$work/err" ] || [ -s "$work/out" ]; then
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
  fail "the program printed something"
fi
echo "process test passed"
