#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and running the dialog needs, builds only the
# program, and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
bash "$root/scripts/setup.sh" run
bash "$root/scripts/build.sh" -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCH=OFF
program=${BUILD_DIR:-$root/build}/app/tolvo_serial_sample
echo "done in $((SECONDS - start)) s, starting $program"
exec "$program"
