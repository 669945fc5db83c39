#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs the whole test suite headless:
# the Windows program and its packages, tested under Wine; the Debian
# package, built twice and linted, for amd64 and, cross-built in a chroot of
# each Debian release served, for arm64 and armhf, whose tests run under
# qemu-user; the amd64 package of each Debian release built, linted,
# installed and tested in clean chroots of that release by sbuild, lintian,
# piuparts and autopkgtest, and upgraded from one release to the next by
# piuparts, leaving them in build-deb/; then every
# test under Xvfb, once in a plain build and once in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets, a
# minute in all; last, on a root of each other Debian release, the build
# from source and its tests there. What mostly fetches and unpacks packages
# (the QA tools, the ARM chroots, the other releases' roots) runs beside the
# rest from the start, and what mostly waits for an emulator or a timer (the
# ARM tests under qemu-user, the soak, the other releases' tests) beside the
# host's builds and tests;
# the builds of the tests go through ccache (scripts/ccache.sh). At the end,
# one line per step with its seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Mount namespaces and installing the package need root: say so at once
# instead of failing deep inside, and go on through sudo where it is there.
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null && sudo -v 2>/dev/null; then
    echo "the tests need root (mount namespaces, installing the package): running them with sudo"
    exec sudo env TOLVO_TEST_OWNER="$(id -u):$(id -g)" bash "$0" "$@"
  fi
  echo "scripts/test.sh: the tests need root (mount namespaces, installing the Debian package)." >&2
  echo "Run it as root, or as a user who may use sudo." >&2
  exit 1
fi
# Each step's seconds, for the summary at the end. Work that mostly waits
# for the network, the disk or an emulator runs beside the rest, its output
# in a log shown when it is joined; a job beside that fails ends the run at
# the next step, with its log (scripts/steps.sh).
source "$root/scripts/steps.sh"
on_exit() {
  local code=$?
  steps_end "$code"
  # Run through sudo from above, the build trees go back to the user who asked.
  [ -z "${TOLVO_TEST_OWNER:-}" ] ||
    chown -R "$TOLVO_TEST_OWNER" "$root"/build "$root"/build-asan "$root"/build-windows "$root"/build-arm "$root"/build-deb "$root"/build-fuzz "$root"/build-release 2>/dev/null || true
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
step "installing what is missing (scripts/setup.sh)"
bash "$root/scripts/setup.sh"
# From here on, what mostly fetches and unpacks packages into roots of its
# own runs beside the steps that compute: Debian's QA tools (their report
# comes at the end), the ARM chroots (cross_arm.sh below uses them once
# made) and the other releases' roots (release_test.sh uses them).
mkdir -p "$root/build-deb" "$root/build-arm" "$root/build-release"
beside qa "the Debian packages of each release through Debian's QA tools: sbuild, lintian, piuparts, autopkgtest" "$root/build-deb/debian_qa.log" \
  bash "$root/tests/packaging/debian_qa.sh" "$root/build-deb"
beside arm "the ARM chroots made" "$root/build-arm/chroots.log" \
  bash "$root/scripts/cross_arm.sh" --chroots
beside roots "the other releases' roots made" "$root/build-release/roots.log" \
  bash "$root/tests/release/release_test.sh" --roots

step "the Windows build (scripts/cross_windows.sh)"
bash "$root/scripts/cross_windows.sh" "$root/build-windows"
export NO_AT_BRIDGE=1
# an Xvfb of its own for each, on a display no other run here has
xvfb() { bash "$root/scripts/xvfb.sh" "$@"; }
step "the Windows program under Wine"
xvfb bash "$root/tests/windows/wine_test.sh" "$root/build-windows"
xvfb bash "$root/tests/windows/network_wine_test.sh" "$root/build-windows"
bash "$root/tests/windows/schannel_test.sh" "$root/build-windows"
step "the Windows zip and installer under Wine"
xvfb bash "$root/tests/windows/package_test.sh" "$root/build-windows"

step "the Debian package"
bash "$root/tests/packaging/package_test.sh"

step "the ARM chroot's steps where namespaces are refused: failing at once"
bash "$root/tests/arm/chroot_entry_test.sh"
step "the arm64 and armhf packages of each release, cross-built in its chroot"
joined arm
bash "$root/scripts/cross_arm.sh" "$root/build-arm"
# The ARM tests mostly wait for qemu-user: beside the host's builds and
# tests, in network namespaces of their own.
arm_tests() {  # arm_tests RELEASE...
  local release arch
  part "the arm64 and armhf packages' tests" bash "$root/tests/arm/package_test.sh" "$root/build-arm" || return
  for release in "$@"; do
    for arch in arm64 armhf; do
      part "the $release $arch tests under qemu-user" bash "$root/tests/arm/emulated_test.sh" "$release" "$arch" || return
    done
  done
}
export -f arm_tests
export root
source "$root/scripts/arm_chroot.sh"
beside arm_tests "the ARM packages' tests, and each release's ARM tests under qemu-user" "$root/build-arm/tests.log" \
  arm_tests $(arm_releases)

step "fuzz targets of the parsers of outside input: each over its corpus, then new inputs for 7 s"
bash "$root/scripts/fuzz.sh" 7

step "the sanitizer build"
BUILD_DIR=$root/build-asan bash "$root/scripts/build.sh" -DTOLVO_SANITIZE=ON -DTOLVO_BUILD_TESTS=ON
step "the plain build"
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DTOLVO_BUILD_TESTS=ON -DTOLVO_BUILD_BENCH=ON

run_tests() {
  xvfb ctest --test-dir "$@" --output-on-failure -j"$(nproc)"
}
# The other releases' roots: built from source there, then their tests,
# which leave a core idle as the host's do; beside those, in network
# namespaces of their own.
joined roots
beside release "the other Debian releases: built from source and tested on a root of each" \
  "$root/build-release/release.log" bash "$root/tests/release/release_test.sh" "$root/build-windows" "$root/build-release"
# The soak mostly waits for its own timers: beside the tests, on a display
# of its own.
beside soak "soak of the real program, 60 s" "$BUILD_DIR/soak.log" bash "$root/scripts/xvfb.sh" "$BUILD_DIR/tests/app/soak" 60
step "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The neighbour test and the real-driver rigs run once, in the plain build:
# each takes a minute, and their layer code runs under the sanitizers in the
# layer's own tests.
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1 run_tests "$root/build-asan" -E '^(neighbours|real_drivers.*)$'
step "tests"
run_tests "$BUILD_DIR"

step "what ran beside the rest: waiting for it, and its reports"
# each as it ends: a failure is told at once, not after the jobs before it
joined_all
