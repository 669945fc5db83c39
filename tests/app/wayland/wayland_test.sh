#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real program on a headless Wayland compositor, driven through the
# accessibility tree (drive_dialog.py): layout, title bar, the serial steps
# on a pty at /dev/ttyUSB31 (COM 64) and the close. Runs as root in a mount
# namespace whose /dev has no serial nodes but that link, with a lock
# directory of its own; GDK_DPI_SCALE passes through to the program.
#   COMPOSITOR: weston | weston-scale2 | mutter | kwin (see wayland_session.sh)
# Usage: wayland_test.sh COMPOSITOR PROGRAM [SCREENSHOT.png]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for the mount namespace and the COM node"; exit 77; }
compositor=$1
if [ -z "${TOLVO_SANDBOXED:-}" ]; then
  prog=$(readlink -f "$2") shot=
  [ -n "${3:-}" ] && shot=$(readlink -f "$(dirname "$3")")/$(basename "$3")
  TOLVO_SANDBOXED=1 exec bash "$root/tests/support/sandbox.sh" bash "$0" "$compositor" "$prog" $shot
fi
prog=$2 shot=${3:-}
# Lock files go to a directory of our own (/var/lock is a link to it on
# Debian; mount there too where it is not).
mount -t tmpfs -o mode=1777 tolvo-lock /run/lock || { echo "FAIL: private /run/lock"; exit 1; }
[ -L /var/lock ] || mount -t tmpfs -o mode=1777 tolvo-lock /var/lock || { echo "FAIL: private /var/lock"; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"
port=/dev/ttyUSB31 com=64
socat pty,rawer,link=$port pty,rawer,link="$work/far" 2>"$work/socat.err" &
far=$!
trap 'kill $far 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do [ -e $port ] && [ -e "$work/far" ] && break; sleep 0.1; done
[ -e $port ] && [ -e "$work/far" ] || { echo "FAIL: no pty at $port"; cat "$work/socat.err"; exit 1; }

args=(--far "$work/far" --port $port --com $com --missing-com 63 --workdir "$work")
case $compositor in
  # weston's headless backend has no input devices, hence no wl_seat.
  weston | weston-scale2) args+=(--seatless) ;;
  kwin) args+=(--decorations ssd) ;;
esac
[ -n "$shot" ] && args+=(--screenshot "$shot")
TMPDIR=$work bash "$here/wayland_session.sh" "$compositor" /usr/bin/python3 "$here/drive_dialog.py" "$prog" "${args[@]}"
