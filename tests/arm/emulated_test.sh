#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A release's ARM test build (made by scripts/cross_arm.sh) run under
# qemu-user in that release's chroot: every test under Xvfb, each program
# through CMake's emulator, as root; then the real program as a user meets it, on a pty linked at
# /dev/ttyAMA0 (COM 97, a Raspberry Pi's UART), where the process test starts
# it by name, so binfmt in a private user namespace runs it.
# Usage: emulated_test.sh RELEASE ARCH [SCREENSHOT.png]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/arm_chroot.sh"
# beside the host's tests: ports and X displays of its own
arm_private_net=1
release=$1 arch=$2 shot=${3:-}
release_number "$release" >/dev/null || exit 1
arm_use "$release"
build=/build/$arch/tests/build
[ -d "$(arm_root)$build" ] || { echo "no $release $arch test build: run scripts/cross_arm.sh first"; exit 1; }

# qemu 7.2 knows no TCGETS2/TCSETS2 (it answers ENOSYS): a speed that is not
# one of the B constants cannot be set, nor any speed read back as a number.
# The tests that need them run on amd64.
no_tcgets2='^(Dcb/PosixLineSettings\.ReachTheTty/|PosixLayer\.(EveryOpenSetsBothSpeeds|NextProgramAfterACustomRateGetsItsSpeedBothWays|ARecordTheDriverDidNotTakeLeavesTheLineAsItWas))'
# Not ARM's: the neighbours are the chroot's amd64 programs; the driver rig
# boots its own x86 guest; the chroot's ldd reads no ARM program (the package
# test lists the ARM tolvo_serial_io's libraries with the ARM loader); the
# test command's own scripts (its driver, its ways into roots, its package
# cache) run on the amd64 host that runs the test command, not on a board. The
# process test and the tests that start the built programs by their path
# from a script run below, where binfmt runs them under qemu-user.
by_path='^(process_test|cli|cli_trace|network_cli|network_ports_shipped)$'
elsewhere='^(neighbours|real_drivers.*|cli_links_no_toolkit|scripts_.*|base_tarball_.*)$'
in_chroot ctest --test-dir "$build" -N -R "$no_tcgets2" | sed -n 's/^ *Test *#[0-9]*: /  not under qemu-user (needs TCGETS2), runs on amd64: /p'
echo "  not here: neighbours, real_drivers, cli_links_no_toolkit and the test command's own scripts (amd64 only); process_test (on /dev/ttyAMA0), cli, network_cli and network_ports_shipped next, under binfmt"
# qemu-aarch64's default CPU has pointer authentication, which Debian 13's
# arm64 programs use (-mbranch-protection) and qemu computes slowly: the
# tests took three times as long as on Debian 12. A Raspberry Pi 4's Cortex-A72
# has none, so there, as here, those instructions do nothing.
cpu=
[ "$arch" != arm64 ] || cpu=QEMU_CPU=cortex-a72
xvfb='xvfb-run -a -s "-screen 0 1024x768x24 -noreset"'
failed=0
in_chroot bash -c "$cpu NO_AT_BRIDGE=1 $xvfb ctest --test-dir $build --output-on-failure -j${TOLVO_JOBS:-$(nproc)} -E '$no_tcgets2|$elsewhere|$by_path'" || failed=1
emulated bash -c "$cpu PORT=/dev/ttyAMA0 NO_AT_BRIDGE=1 $xvfb ctest --test-dir $build --output-on-failure -R '$by_path'" || failed=1

if [ -n "$shot" ]; then
  # the same walk once more, for the picture: Verbinden, both Senden, Lesen
  emulated bash -c "$cpu PORT=/dev/ttyAMA0 NO_AT_BRIDGE=1 $xvfb bash /build/$arch/tests/src/tests/app/process_test.sh \
    $build/app/tolvo_serial_sample $build/tests/app/wm_close /tmp/shot.png && cp /tmp/shot.png /build/$arch/shot.png" || failed=1
  cp "$(arm_root)/build/$arch/shot.png" "$shot" && echo "screenshot: $shot"
fi
exit $failed
