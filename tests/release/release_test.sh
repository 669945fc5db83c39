#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The other Debian releases of scripts/releases.sh, as fresh machines of their
# own: in each release's root (scripts/release_root.sh) the tree as checked
# out is built from source with its tests, as the README says, and run: the
# dialog tests under Xvfb and openbox, the Wayland tests under that release's
# weston, mutter and KWin, the tests again in a build with AddressSanitizer
# and UndefinedBehaviorSanitizer (that release's libraries leak otherwise
# than this one's), and the Windows build (made on this machine by
# scripts/cross_windows.sh) under that release's Wine. One line per step;
# a step's log is shown when it fails, and the first failure ends the run.
# Usage: release_test.sh WINDOWS_BUILD_DIR [OUT]   (needs root; OUT keeps the
#        builds and logs, default build-release/ of the checkout)
#        release_test.sh --roots [OUT]   only makes the roots, or makes them
#        anew where the wanted packages changed (the test command runs it
#        beside the steps that compute)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/progress.sh"
source "$top/scripts/releases.sh"
source "$top/scripts/release_root.sh"
source "$top/scripts/ccache.sh"
if [ "$(id -u)" != 0 ]; then
  echo "release_test.sh needs root (mount and pid namespaces, mmdebstrap)" >&2
  exit 1
fi
if [ "${1:-}" = --roots ]; then
  out=$(mkdir -p "${2:-$top/build-release}" && cd "${2:-$top/build-release}" && pwd)
  for release in "${releases[@]}"; do
    [ "$release" != "$(host_release)" ] || continue
    # in a subshell: the shared lock it keeps goes with it
    (release_root_ready "$release" "$out/root-$release.log")
    echo "$release: root $(release_root "$release") ($(release_root_size "$release") MB)"
  done
  exit 0
fi
windows=$(cd "${1:?usage: release_test.sh WINDOWS_BUILD_DIR [OUT]}" && pwd)
[ -f "$windows/app/tolvo_serial_sample.exe" ] ||
  { echo "release_test.sh: no Windows build in $windows (scripts/cross_windows.sh makes it)" >&2; exit 1; }
out=$(mkdir -p "${2:-$top/build-release}" && cd "${2:-$top/build-release}" && pwd)
host=$(host_release)
# the builds in the roots go through their compiler cache as here, unless not
# wanted (told as 0 or 1: it goes into their command lines)
in_roots_ccache=0
! ccache_wanted || in_roots_ccache=1

# step RELEASE WHAT LIMIT COMMAND...: COMMAND in the release's root, with the
# tree at /src, the build at /build, the sanitizer build at /build-asan, the
# Windows build at /build-windows and the release's compiler cache where
# ccache keeps it (the builds go through it, scripts/ccache.sh);
# its output in a log of its own, its time on the line, a hang cut at LIMIT s.
# The tests run in a network namespace of their own (release_private_net):
# the test command runs them beside others.
step() {
  local release=$1 what=$2 limit=$3 start=$SECONDS code=0
  shift 3
  local dir=$out/$release log
  log=$dir/$(tr A-Z a-z <<<"$what" | tr -c 'a-z0-9\n' - | tr -s - | head -c 40).log
  echo "$release: $what"
  mkdir -p "$release_cache/$release/ccache"
  release_limit=$limit in_release_root "$(release_root "$release")" "$dir/state" \
    "$dir/src:/src" "$dir/build:/build" "$dir/build-asan:/build-asan" "$windows:/build-windows:ro" \
    "$release_cache/$release/ccache:/root/.cache/ccache" -- "$@" >"$log" 2>&1 || code=$?
  [ "$code" != 124 ] || echo "$release: $what did not end within $limit s" >>"$log"
  if [ "$code" != 0 ]; then
    echo "$release: $what failed"
    _failed "$log" "$code"
    return "$code"
  fi
  echo "$release: $what done in $(seconds_since "$start") s"
}

for release in "${releases[@]}"; do
  [ "$release" != "$host" ] || continue
  start=$SECONDS
  dir=$out/$release
  rm -rf "$dir" && mkdir -p "$dir/src" "$dir/build" "$dir/build-asan"
  release_root_ready "$release" "$dir/root.log"
  echo "$release: root $(release_root "$release") ($(release_root_size "$release") MB)"
  (cd "$top" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$dir/src"
  xvfb='xvfb-run -a -s "-screen 0 1024x768x24 -noreset"'
  step "$release" "installing and building, as the README says" 1800 bash -c \
    'bash /src/scripts/setup.sh release && TOLVO_CCACHE=$0 BUILD_DIR=/build bash /src/scripts/build.sh -DTOLVO_BUILD_TESTS=ON' "$in_roots_ccache"
  # the real-driver rig, a QEMU guest with a kernel and root of its own, is
  # the host's part
  release_private_net=1 step "$release" "the dialog tests under Xvfb and openbox (ctest)" 1800 env NO_AT_BRIDGE=1 \
    bash -c "$xvfb bash /src/tests/release/ctest_strict.sh /build -E '^(wayland_.*|real_drivers.*)\$'"
  release_private_net=1 step "$release" "the Wayland tests under weston, mutter and KWin (ctest -R wayland_)" 900 env NO_AT_BRIDGE=1 \
    bash /src/tests/release/ctest_strict.sh /build -R '^wayland_'
  # as on this machine: the neighbour test and the rigs in the plain build only
  release_private_net=1 step "$release" "the tests under AddressSanitizer and UndefinedBehaviorSanitizer (ctest)" 1800 env NO_AT_BRIDGE=1 \
    LSAN_OPTIONS=suppressions=/src/tests/lsan.supp:print_suppressions=0 UBSAN_OPTIONS=print_stacktrace=1 \
    bash -c "TOLVO_CCACHE=$in_roots_ccache BUILD_DIR=/build-asan bash /src/scripts/build.sh -DTOLVO_SANITIZE=ON -DTOLVO_BUILD_TESTS=ON &&
      $xvfb bash /src/tests/release/ctest_strict.sh /build-asan -E '^(neighbours|real_drivers.*)\$'"
  release_private_net=1 step "$release" "the Windows program under Wine" 900 env NO_AT_BRIDGE=1 \
    bash -c "$xvfb bash /src/tests/windows/wine_test.sh /build-windows"
  echo "$release: passed in $(seconds_since "$start") s ($(du -sm "$dir" | cut -f1) MB of build and changes)"
done
