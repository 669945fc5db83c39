#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows program on Debian: wxWidgets for MinGW-w64 (built once from
# Debian's source package, then taken from the cache), the static .exe and
# the test programs with warnings as errors, then the zip and the installer
# in OUT/dist. Tells each step on one line.
# Usage: cross_windows.sh [OUT]   (default: build-windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/progress.sh"
source "$root/scripts/ccache.sh"
out=${1:-$root/build-windows}
start=$SECONDS
wx=$(bash "$root/packaging/windows/build_wx.sh" | tail -n1)
mkdir -p "$out"
echo "configuring $out (MinGW-w64)"
quietly "$out/configure.log" cmake -S "$root" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$wx" -DTOLVO_BUILD_TESTS=ON -DTOLVO_WERROR=ON -DCMAKE_BUILD_TYPE=Release $(ccache_options)
counting "building the Windows program" "$out/build.log" make_percent cmake --build "$out" -j"$(nproc)"
version=$(sed -n 's/^project(tolvo_serial_sample VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
echo "packing the zip and the installer"
bash "$root/packaging/windows/package.sh" "$out" "$version"
echo "done in $(seconds_since "$start") s"
