#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the performance figures, each as a ratio against its floor measured
# in the same run. Not a test: nothing here passes or fails on speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DTOLVO_BUILD_BENCH=ON >/dev/null
export NO_AT_BRIDGE=1
b=$BUILD_DIR/bench
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -euo pipefail
  b=$1 app=$2
  "$b/gui_bench"
  # Interleaved runs: ours, the same 21 controls created plainly, a bare dialog.
  { read -r ours_ms ours_kb; read -r plain_ms plain_kb plain_r plain_rk; read -r bare_ms bare_kb bare_r bare_rk; } < <(
    "$b/startup_bench" 21 tolvo_serial_sample "$app" plain_controls "$b/plain_controls" bare_dialog "$b/bare_dialog")
  row() { printf "%-44s %10s %s   %-28s %10s %s   ratio %8s\n" "$1" "$2" "$3" "$4" "$5" "$3" "$6"; }
  row "start-up to mapped window" "$ours_ms" ms "21 controls created plainly" "$plain_ms" "$plain_r"
  row "" "$ours_ms" ms "bare wxWidgets dialog" "$bare_ms" "$bare_r"
  row "peak RSS (VmHWM)" "$ours_kb" kB "21 controls created plainly" "$plain_kb" "$plain_rk"
  row "" "$ours_kb" kB "bare wxWidgets dialog" "$bare_kb" "$bare_rk"
' _ "$b" "$BUILD_DIR/app/tolvo_serial_sample"
