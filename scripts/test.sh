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
# rest from the start; at the end, one line per step with its seconds.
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
# Each step's seconds, for the summary at the end; work that mostly waits
# for the network or the disk runs beside the rest in a process group of its
# own, its output in a log shown when it is joined.
steps=() step_name= step_start=$SECONDS run_start=$SECONDS
declare -A beside_pid=() beside_log=()
step_end() {
  [ -z "$step_name" ] || steps+=("$(printf '%6d  %s' $((SECONDS - step_start)) "$step_name")")
  step_name=
}
step() {  # step NAME: the step before ends, NAME begins
  step_end
  step_name=$1 step_start=$SECONDS
  echo "=== $1"
}
beside() {  # beside KEY NAME LOG COMMAND...
  local key=$1 name=$2 log=$3
  shift 3
  echo "=== started beside the rest: $name (its report: $log)"
  setsid bash -c 's=$SECONDS; "$@"; c=$?; echo "$((SECONDS - s))" >"$0.seconds"; exit $c' "$log" "$@" >"$log" 2>&1 &
  beside_pid[$key]=$! beside_log[$key]=$log
}
joined() {  # joined KEY NAME: waits for it and shows its report; its failure ends the run
  local key=$1 name=$2 code=0 from=$SECONDS
  wait "${beside_pid[$key]}" || code=$?
  unset "beside_pid[$key]"
  cat "${beside_log[$key]}"
  steps+=("$(printf '%6s  %s (beside the rest; waited for it %d s)' \
    "$(cat "${beside_log[$key]}.seconds" 2>/dev/null || echo '?')" "$name" $((SECONDS - from)))")
  [ "$code" = 0 ] || { echo "$name failed (exit $code)" >&2; exit 1; }
}
on_exit() {
  local code=$? key
  # A step that failed ends the run: what runs beside it with it.
  for key in "${!beside_pid[@]}"; do kill -- -"${beside_pid[$key]}" 2>/dev/null || true; done
  [ "$code" = 0 ] || [ -z "$step_name" ] || step_name="$step_name: FAILED"
  step_end
  echo "=== the steps' seconds ($([ "$code" = 0 ] && echo passed || echo "failed, exit $code"))"
  printf '%s\n' "${steps[@]}"
  printf '%6d  all of it\n' $((SECONDS - run_start))
  # Run through sudo from above, the build trees go back to the user who asked.
  [ -z "${TOLVO_TEST_OWNER:-}" ] ||
    chown -R "$TOLVO_TEST_OWNER" "$root"/build "$root"/build-asan "$root"/build-windows "$root"/build-arm "$root"/build-deb "$root"/build-fuzz "$root"/build-release 2>/dev/null || true
}
trap on_exit EXIT
trap 'exit 130' INT TERM
step "installing what is missing (scripts/setup.sh)"
bash "$root/scripts/setup.sh"
# From here on, what mostly fetches and unpacks packages into roots of its
# own runs beside the steps that compute: Debian's QA tools (their report
# comes after the ARM steps), the ARM chroots (cross_arm.sh below uses them
# once made) and the other releases' roots (release_test.sh at the end).
mkdir -p "$root/build-deb" "$root/build-arm" "$root/build-release"
beside qa "Debian's QA tools: sbuild, lintian, piuparts, autopkgtest" "$root/build-deb/debian_qa.log" \
  bash "$root/tests/packaging/debian_qa.sh" "$root/build-deb"
beside arm "the ARM chroots made" "$root/build-arm/chroots.log" \
  bash "$root/scripts/cross_arm.sh" --chroots
beside roots "the other releases' roots made" "$root/build-release/roots.log" \
  bash "$root/tests/release/release_test.sh" --roots

step "the Windows build (scripts/cross_windows.sh)"
bash "$root/scripts/cross_windows.sh" "$root/build-windows"
export NO_AT_BRIDGE=1
# -noreset: by default Xvfb resets when its last client goes, and a client
# that connects meanwhile cannot open the display; on a loaded machine the
# reset lasts long enough for the next test to meet it.
xvfb() { xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$@"; }
step "the Windows program under Wine"
xvfb bash "$root/tests/windows/wine_test.sh" "$root/build-windows"
step "the Windows zip and installer under Wine"
xvfb bash "$root/tests/windows/package_test.sh" "$root/build-windows"

step "the Debian package"
bash "$root/tests/packaging/package_test.sh"

step "the ARM chroot's steps where namespaces are refused: failing at once"
bash "$root/tests/arm/chroot_entry_test.sh"
step "the arm64 and armhf packages of each release, cross-built in its chroot"
joined arm "the ARM chroots made"
bash "$root/scripts/cross_arm.sh" "$root/build-arm"
step "the arm64 and armhf packages' tests"
bash "$root/tests/arm/package_test.sh" "$root/build-arm"
source "$root/scripts/arm_chroot.sh"
for release in $(arm_releases); do
  for arch in arm64 armhf; do
    step "the $release $arch tests under qemu-user"
    bash "$root/tests/arm/emulated_test.sh" "$release" "$arch"
  done
done

step "the Debian packages of each release through Debian's QA tools: sbuild, lintian, piuparts, autopkgtest"
joined qa "Debian's QA tools: sbuild, lintian, piuparts, autopkgtest"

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
step "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The neighbour test and the real-driver rigs run once, in the plain build:
# each takes a minute, and their layer code runs under the sanitizers in the
# layer's own tests.
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1 run_tests "$root/build-asan" -E '^(neighbours|real_drivers.*)$'
step "soak of the real program, 60 s"
xvfb "$BUILD_DIR/tests/app/soak" 60
step "tests"
run_tests "$BUILD_DIR"

step "the other Debian releases: built from source and tested on a root of each"
joined roots "the other releases' roots made"
bash "$root/tests/release/release_test.sh" "$root/build-windows" "$root/build-release"
