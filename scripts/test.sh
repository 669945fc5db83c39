#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs the whole test suite headless:
# the Windows program and its packages, tested under Wine; the Debian
# package, built twice and linted; then every test
# under Xvfb, once in a plain build and once in a build with AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/cross_windows.sh" "$root/build-windows"
export NO_AT_BRIDGE=1
xvfb() { xvfb-run -a -s "-screen 0 1024x768x24" "$@"; }
echo "=== the Windows program under Wine"
xvfb bash "$root/tests/windows/wine_test.sh" "$root/build-windows"
echo "=== the Windows zip and installer under Wine"
xvfb bash "$root/tests/windows/package_test.sh" "$root/build-windows"

echo "=== the Debian package"
bash "$root/tests/packaging/package_test.sh"

BUILD_DIR=$root/build-asan bash "$root/scripts/build.sh" -DTOLVO_SANITIZE=ON -DTOLVO_BUILD_TESTS=ON
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DTOLVO_BUILD_TESTS=ON -DTOLVO_BUILD_BENCH=ON

run_tests() {
  xvfb ctest --test-dir "$@" --output-on-failure -j"$(nproc)"
}
echo "=== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The neighbour test runs once, in the plain build: it takes a minute, and its
# lock-file code runs under the sanitizers in the layer's own tests.
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1 run_tests "$root/build-asan" -E '^neighbours$'
echo "=== soak of the real program, 60 s"
xvfb "$BUILD_DIR/tests/app/soak" 60
echo "=== tests"
run_tests "$BUILD_DIR"
