#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real program on network ports whose open hangs, on the X display in
# $DISPLAY, driven through the accessibility tree (network_open_test.py)
# with a session bus of its own, on which the accessibility bus starts when
# the program asks for it. Nothing of the caller's desktop or configuration
# is seen: HOME and the XDG directories are the test's own.
# Usage: network_open_test.sh PROGRAM WM_CLOSE [SCREENSHOT.png]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no X display"; exit 77; }
# The accessibility tree is read through GObject introspection (python3-gi,
# gir1.2-atspi-2.0), which the ARM chroots do not install.
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  { echo "SKIP: no python3-gi with Atspi (scripts/setup.sh installs them)"; exit 77; }
prog=$(readlink -f "$1") closer=$(readlink -f "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-netopen.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/runtime"
args=("$prog" "$closer")
[ -n "${3:-}" ] && args+=(--screenshot "$(readlink -f "$(dirname "$3")")/$(basename "$3")")
env -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS -u NO_AT_BRIDGE -u WAYLAND_DISPLAY -u GDK_BACKEND \
  HOME="$work" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/.config" XDG_CACHE_HOME="$work/.cache" \
  XDG_DATA_HOME="$work/.local/share" GSETTINGS_BACKEND=memory LC_ALL=C.UTF-8 TMPDIR="$work" \
  dbus-run-session -- /usr/bin/python3 "$here/network_open_test.py" "${args[@]}"
