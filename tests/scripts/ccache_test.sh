#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/ccache.sh on a small CMake project: the tests' builds go through
# the cache unless TOLVO_CCACHE=0; a cache that cannot be written leaves the
# build to the compiler (ccache alone would fail it); a package build under
# without_ccache stores nothing in the cache, even with the user's CMake
# launcher variables and ccache's compiler links in PATH. Skips (77)
# without ccache.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v ccache >/dev/null || { echo "no ccache here: skipped"; exit 77; }
source "$top/scripts/ccache.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
mkdir "$work/src"
printf 'cmake_minimum_required(VERSION 3.13)\nproject(p C CXX)\nadd_library(a a.c b.cpp)\n' >"$work/src/CMakeLists.txt"
echo 'int a(void) { return 1; }' >"$work/src/a.c"
echo 'int b() { return 2; }' >"$work/src/b.cpp"
entries() { find "$1" -type f -name '*R' 2>/dev/null | wc -l; }

# case: name | environment | how the build is started | cache entries wanted
cases=(
  "the tests' build, ccache at hand|CCACHE_DIR=$work/c1|opts|2"
  "TOLVO_CCACHE=0|CCACHE_DIR=$work/c2 TOLVO_CCACHE=0|opts|0"
  "a cache that cannot be written (a file in its place)|CCACHE_DIR=$work/c3|opts|0"
  "a package build, the user's launchers set and ccache's links in PATH|CCACHE_DIR=$work/c4 CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache PATH=/usr/lib/ccache:$PATH|without|0"
)
touch "$work/c3"
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name envs how want <<<"$c"
  n=$((n + 1)) b=$work/b$n
  if [ "$how" = opts ]; then
    # shellcheck disable=SC2086
    env $envs bash -c 'source "$0"; cmake -S "$1" -B "$2" $(ccache_options) >/dev/null && cmake --build "$2" >/dev/null' \
      "$top/scripts/ccache.sh" "$work/src" "$b" 2>"$b.err"
  else
    # shellcheck disable=SC2086
    env $envs bash -c 'source "$0"; without_ccache cmake -S "$1" -B "$2" >/dev/null && without_ccache cmake --build "$2" >/dev/null' \
      "$top/scripts/ccache.sh" "$work/src" "$b" 2>"$b.err"
  fi
  code=$?
  check "$name: the build passes" [ "$code" = 0 ]
  dir=${envs%% *} dir=${dir#CCACHE_DIR=}
  check "  $want cache entries made" [ "$(entries "$dir")" = "$want" ]
done
check "the unwritable cache is named as the reason for building without it" grep -q "cannot be written" "$work/b3.err"

[ "$failures" = 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
