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
# from source and its tests there.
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
qa_pid=
on_exit() {
  # A step that failed ends the run: the QA tools running beside it with it.
  [ -z "$qa_pid" ] || kill -- -"$qa_pid" 2>/dev/null || true
  # Run through sudo from above, the build trees go back to the user who asked.
  [ -z "${TOLVO_TEST_OWNER:-}" ] ||
    chown -R "$TOLVO_TEST_OWNER" "$root"/build "$root"/build-asan "$root"/build-windows "$root"/build-arm "$root"/build-deb "$root"/build-fuzz "$root"/build-release 2>/dev/null || true
}
trap on_exit EXIT
trap 'exit 130' INT TERM
bash "$root/scripts/setup.sh"
bash "$root/scripts/cross_windows.sh" "$root/build-windows"
export NO_AT_BRIDGE=1
# -noreset: by default Xvfb resets when its last client goes, and a client
# that connects meanwhile cannot open the display; on a loaded machine the
# reset lasts long enough for the next test to meet it.
xvfb() { xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$@"; }
echo "=== the Windows program under Wine"
xvfb bash "$root/tests/windows/wine_test.sh" "$root/build-windows"
echo "=== the Windows zip and installer under Wine"
xvfb bash "$root/tests/windows/package_test.sh" "$root/build-windows"

echo "=== the Debian package"
bash "$root/tests/packaging/package_test.sh"
# Debian's QA tools and the ARM steps spend most of their time fetching and
# unpacking packages into chroots of their own, not computing: they run side
# by side, and the QA tools' report follows the ARM ones.
mkdir -p "$root/build-deb"
qa_log=$root/build-deb/debian_qa.log
echo "=== Debian's QA tools started alongside the ARM steps (their report: $qa_log)"
setsid bash "$root/tests/packaging/debian_qa.sh" "$root/build-deb" >"$qa_log" 2>&1 &
qa_pid=$!

echo "=== the ARM chroot's steps where namespaces are refused: failing at once"
bash "$root/tests/arm/chroot_entry_test.sh"
echo "=== the arm64 and armhf packages of each release, cross-built in its chroot"
bash "$root/scripts/cross_arm.sh" "$root/build-arm"
bash "$root/tests/arm/package_test.sh" "$root/build-arm"
source "$root/scripts/arm_chroot.sh"
for release in $(arm_releases); do
  for arch in arm64 armhf; do
    echo "=== the $release $arch tests under qemu-user"
    bash "$root/tests/arm/emulated_test.sh" "$release" "$arch"
  done
done

echo "=== the Debian packages of each release through Debian's QA tools: sbuild, lintian, piuparts, autopkgtest"
qa_rc=0
wait "$qa_pid" || qa_rc=$?
qa_pid=
cat "$qa_log"
[ "$qa_rc" = 0 ] || { echo "Debian's QA tools failed (exit $qa_rc)" >&2; exit 1; }

echo "=== fuzz targets of the parsers of outside input: each over its corpus, then new inputs for 7 s"
bash "$root/scripts/fuzz.sh" 7

BUILD_DIR=$root/build-asan bash "$root/scripts/build.sh" -DTOLVO_SANITIZE=ON -DTOLVO_BUILD_TESTS=ON
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DTOLVO_BUILD_TESTS=ON -DTOLVO_BUILD_BENCH=ON

run_tests() {
  xvfb ctest --test-dir "$@" --output-on-failure -j"$(nproc)"
}
echo "=== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The neighbour test and the real-driver rigs run once, in the plain build:
# each takes a minute, and their layer code runs under the sanitizers in the
# layer's own tests.
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1 run_tests "$root/build-asan" -E '^(neighbours|real_drivers.*)$'
echo "=== soak of the real program, 60 s"
xvfb "$BUILD_DIR/tests/app/soak" 60
echo "=== tests"
run_tests "$BUILD_DIR"

echo "=== the other Debian releases: built from source and tested on a root of each"
bash "$root/tests/release/release_test.sh" "$root/build-windows" "$root/build-release"
