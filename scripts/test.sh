#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite headless:
# the Windows cross build, then the unit, pty and dialog tests under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh"
bash "$root/scripts/cross_windows.sh" "$root/build-windows"
export NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
