#!/usr/bin/env bash
# Renews docs/screenshot.png: the real program under Xvfb, driven by the
# process test (connected to a pty at COM 64 when run as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BUILD_DIR:-$root/build}
mkdir -p "$root/docs"
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24" \
  bash "$root/tests/app/process_test.sh" "$dir/app/tolvo_serial_sample" "$dir/tests/app/wm_close" \
  "$root/docs/screenshot.png"
