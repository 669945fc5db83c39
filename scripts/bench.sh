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
  read -r ours_ms ours_kb < <("$b/startup_bench" 15 tolvo_serial_sample "$app")
  read -r bare_ms bare_kb < <("$b/startup_bench" 15 bare_dialog "$b/bare_dialog")
  printf "%-44s %10.2f ms   %-28s %10.2f ms   ratio %8.3f\n" "start-up to mapped window" "$ours_ms" \
    "bare wxWidgets dialog" "$bare_ms" "$(awk "BEGIN {print $ours_ms / $bare_ms}")"
  printf "%-44s %10d kB   %-28s %10d kB   ratio %8.3f\n" "peak RSS (VmHWM)" "$ours_kb" \
    "bare wxWidgets dialog" "$bare_kb" "$(awk "BEGIN {print $ours_kb / $bare_kb}")"
' _ "$b" "$BUILD_DIR/app/tolvo_serial_sample"
