#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the performance figures, each as a ratio against its floor measured
# in the same run. Not a test: nothing here passes or fails on speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" bench
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DTOLVO_BUILD_BENCH=ON >/dev/null
export NO_AT_BRIDGE=1
b=$BUILD_DIR/bench
xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash -c '
  set -euo pipefail
  b=$1 app=$2 rounds=$3
  "$b/gui_bench"
  # Interleaved rounds: ours, the same 21 controls created plainly, a bare
  # dialog, and the plain controls once more: how far ours against the second
  # copy of the floor lies from ours against the first shows what the times
  # can tell apart.
  { read -r ours_ms ours_kb; read -r plain_ms plain_kb plain_r plain_rk; read -r bare_ms bare_kb bare_r bare_rk
    read -r again_ms _ again_r _; } < <(
    "$b/startup_bench" "$rounds" tolvo_serial_sample "$app" plain_controls "$b/plain_controls" \
      bare_dialog "$b/bare_dialog" plain_controls "$b/plain_controls")
  # The instructions from the start to the shown window (the end of OnInit,
  # after which the main loop sends the map), counted by callgrind: a count
  # that holds still where the times move by several percent from run to
  # run. Counted in the second start of each, on a server that has seen GTK
  # programs before, as a desktop has.
  w=$(mktemp -d)
  trap "rm -rf $w" EXIT
  for p in ours:"$app" plain:"$b/plain_controls"; do
    printf "#!/bin/sh\nexec valgrind --tool=callgrind --dump-after=wxAppConsoleBase::CallOnInit* --callgrind-out-file=%s/%s.out %s\n" \
      "$w" "${p%%:*}" "${p#*:}" >"$w/${p%%:*}"
    chmod +x "$w/${p%%:*}"
  done
  "$b/startup_bench" 1 tolvo_serial_sample "$w/ours" plain_controls "$w/plain" >/dev/null
  ours_ir=$(awk "/^summary:/ {print \$2}" "$w/ours.out.1")
  plain_ir=$(awk "/^summary:/ {print \$2}" "$w/plain.out.1")
  row() { printf "%-44s %10s %s   %-28s %10s %s   ratio %8s\n" "$1" "$2" "$3" "$4" "$5" "$3" "$6"; }
  row "start-up to mapped window" "$ours_ms" ms "21 controls created plainly" "$plain_ms" "$plain_r"
  row "" "$ours_ms" ms "the same plain controls again" "$again_ms" "$again_r"
  row "" "$ours_ms" ms "bare wxWidgets dialog" "$bare_ms" "$bare_r"
  row "instructions to shown window (callgrind)" "$((ours_ir / 1000))" kI "21 controls created plainly" \
    "$((plain_ir / 1000))" "$(awk "BEGIN {printf \"%.3f\", $ours_ir / $plain_ir}")"
  row "peak RSS (VmHWM)" "$ours_kb" kB "21 controls created plainly" "$plain_kb" "$plain_rk"
  row "" "$ours_kb" kB "bare wxWidgets dialog" "$bare_kb" "$bare_rk"
' _ "$b" "$BUILD_DIR/app/tolvo_serial_sample" "${STARTUP_ROUNDS:-75}"
# The look for other holders per descriptor against the listing of /proc,
# as root and as a normal user, who sees only their own processes.
"$b/holders_bench"
if [ "$(id -u)" = 0 ]; then
  # A copy that nobody can reach, wherever the build lies.
  t=$(mktemp -d)
  cp "$b/holders_bench" "$t/"
  chmod 755 "$t"
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$t/holders_bench"
  rm -rf "$t"
fi
# tolvo_serial_io: start to its first frame against a bare C open and write,
# and a read's whole run against the reply wait (bench/cli_bench.cpp), on a
# pty at COM 64 in a /dev and a lock directory of its own (root only).
if [ "$(id -u)" = 0 ]; then
  bash "$root/tests/support/sandbox.sh" bash -c \
    'mount -t tmpfs -o mode=1777 tolvo-lock "$(realpath /var/lock)" && exec "$@"' _ \
    "$b/cli_bench" "${CLI_ROUNDS:-200}" "$BUILD_DIR/cli/tolvo_serial_io" "$b/bare_write" "$b/exclusive_write" \
    /dev/ttyUSB31 64
fi
# Network ports on loopback: the open, and "Lesen" through ser2net against a
# local pty (bench/network_bench.cpp).
"$b/network_bench" "${NETWORK_ROUNDS:-50}" 2>/dev/null
# The same for the Windows program under Wine, when its build is there
# (scripts/bench_windows.sh; WINDOWS_BUILD_DIR, else build-windows).
win=${WINDOWS_BUILD_DIR:-$root/build-windows}
if [ -e "$win/tests/windows/network_wine_bench.exe" ]; then
  xvfb-run -a bash "$root/scripts/bench_windows.sh" "$win" "$BUILD_DIR" "${NETWORK_ROUNDS:-50}"
fi
# ComWrite to a pty traced to a file and untraced (bench/trace_bench.cpp).
TOLVO_STABLE_NUMBERS_ROOT=/nonexistent "$b/trace_bench" "${TRACE_ROUNDS:-5000}"
# Start-up on Wayland, under headless weston: to the first commit of a
# buffer to the window's surface, which maps it (bench/wayland_startup_bench.cpp).
# The plain controls get our client area (PLAIN_CLIENT_SIZE), which wxGTK
# would otherwise cut to 216 x 156 there: the floor draws as many pixels.
PLAIN_CLIENT_SIZE=318x309 bash "$root/tests/app/wayland/wayland_session.sh" weston bash -c '
  set -euo pipefail
  b=$1 app=$2 rounds=$3
  { read -r ours_ms ours_kb; read -r plain_ms plain_kb plain_r plain_rk; read -r bare_ms bare_kb bare_r bare_rk
    read -r again_ms _ again_r _; } < <(
    "$b/wayland_startup_bench" "$rounds" tolvo_serial_sample "$app" plain_controls "$b/plain_controls" \
      bare_dialog "$b/bare_dialog" plain_controls "$b/plain_controls")
  row() { printf "%-44s %10s %s   %-28s %10s %s   ratio %8s\n" "$1" "$2" "$3" "$4" "$5" "$3" "$6"; }
  row "start-up to first frame, Wayland (weston)" "$ours_ms" ms "21 controls created plainly" "$plain_ms" "$plain_r"
  row "" "$ours_ms" ms "the same plain controls again" "$again_ms" "$again_r"
  row "" "$ours_ms" ms "bare wxWidgets dialog" "$bare_ms" "$bare_r"
  row "peak RSS (VmHWM), Wayland" "$ours_kb" kB "21 controls created plainly" "$plain_kb" "$plain_rk"
' _ "$b" "$BUILD_DIR/app/tolvo_serial_sample" "${STARTUP_ROUNDS:-75}" 2> >(grep -v "^dbus-daemon" >&2)
# The real-driver rig's times (boot, the driver checks, the dialog in the
# guest) and QEMU's memory: figures, not a test.
python3 "$root/tests/drivers/rig.py" --probe "$BUILD_DIR/tests/drivers/driver_probe" \
  --dialog "$BUILD_DIR/tests/drivers/guest_dialog" --ports "$BUILD_DIR/portlist/tolvo_serial_ports" \
  --io "$BUILD_DIR/cli/tolvo_serial_io" |
  grep -E '^rig( times|: [0-9]+ passed)'
# The same for the ARM rig, on the ARM packages the test command made.
# (It skips without them: its reason is the line shown.)
{ python3 "$root/tests/drivers/arm_rig.py" --packages "$root/build-arm" || true; } |
  grep -E '^arm rig( times|: [0-9]+ passed|: .*skipped)'
