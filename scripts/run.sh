#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and running the dialog needs, builds only the
# program, and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The dialog needs a desktop to show on: said at once, not by GTK after a
# build of minutes. GTK finds a Wayland compositor by WAYLAND_DISPLAY, or
# without it by the socket wayland-0 in XDG_RUNTIME_DIR.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
   ! { [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/wayland-0" ]; }; then
  echo "scripts/run.sh: the dialog needs a desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Run it in a terminal of the desktop (over ssh: ssh -X)." >&2
  exit 1
fi
start=$SECONDS
# (it says at once when packages are missing and neither root nor sudo can install them)
bash "$root/scripts/setup.sh" run
bash "$root/scripts/build.sh" -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCH=OFF
program=${BUILD_DIR:-$root/build}/app/tolvo_serial_sample
echo "done in $((SECONDS - start)) s, starting $program"
exec "$program"
