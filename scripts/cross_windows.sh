#!/usr/bin/env bash
# Builds the port table and the frames for Windows with MinGW-w64, warnings as
# errors: the same table source against the real <windows.h>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-windows}
cmake -S "$root" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTOLVO_BUILD_APP=OFF -DTOLVO_BUILD_TESTS=OFF -DTOLVO_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j"$(nproc)"
file "$out/windows_link_check.exe"
