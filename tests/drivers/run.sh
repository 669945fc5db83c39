#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real-driver rig alone: installs what it needs, builds, boots the guest
# and runs the checks. Extra arguments go to rig.py (--keep DIR keeps the
# console, the far ends' logs, QEMU's trace and the screenshots; --smp N).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DTOLVO_BUILD_TESTS=ON
exec python3 "$root/tests/drivers/rig.py" --probe "$BUILD_DIR/tests/drivers/driver_probe" \
  --dialog "$BUILD_DIR/tests/drivers/guest_dialog" --ports "$BUILD_DIR/portlist/tolvo_serial_ports" "$@"
