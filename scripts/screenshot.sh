#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renews docs/screenshot.png and docs/screenshot-1.5x.png (text scaled by 1.5):
# the real program under Xvfb, driven by the process test (connected to a pty
# at COM 64 when run as root); and
# docs/screenshot-wayland.png: under weston on Wayland, driven through the
# accessibility tree (tests/app/wayland/); and
# docs/screenshot-windows.png: the Windows build under Wine, driven by its
# test, after "Lesen" got the reply "12" CR (needs scripts/cross_windows.sh first).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BUILD_DIR:-$root/build}
mkdir -p "$root/docs"
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24 -noreset" \
  bash "$root/tests/app/process_test.sh" "$dir/app/tolvo_serial_sample" "$dir/tests/app/wm_close" \
  "$root/docs/screenshot.png"
# The same at 1.5 times the text size, as a large-text setting gives.
GDK_DPI_SCALE=1.5 NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24 -noreset" \
  bash "$root/tests/app/process_test.sh" "$dir/app/tolvo_serial_sample" "$dir/tests/app/wm_close" \
  "$root/docs/screenshot-1.5x.png"
# Under weston, natively on Wayland (needs root, as the test does), after
# "Lesen" got the reply: the whole output on a plain background without the
# panel, cut to the window and its shadow.
shot=$(mktemp -d)
printf '[shell]\nbackground-color=0xff7f7f7f\npanel-position=none\n' >"$shot/weston.ini"
TOLVO_WESTON_INI=$shot/weston.ini bash "$root/tests/app/wayland/wayland_test.sh" weston \
  "$dir/app/tolvo_serial_sample" "$shot/output.png" >/dev/null 2>&1
convert "$shot/output.png" -fuzz 1% -trim +repage "$root/docs/screenshot-wayland.png"
rm -rf "$shot"
xvfb-run -a -s "-screen 0 1024x768x24 -noreset" \
  bash "$root/tests/windows/wine_test.sh" "${WINDOWS_BUILD_DIR:-$root/build-windows}" \
  "$root/docs/screenshot-windows.png" >/dev/null
