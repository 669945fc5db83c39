# SPDX-License-Identifier: MIT
# Sourced by the scripts that build the tree for its tests: where ccache is
# installed (scripts/setup.sh installs it for the tests), the compilers run
# through it, so a run that builds what an earlier run built takes the
# objects from the cache instead of compiling them again. The Debian
# packages are never built through it: the package tests compare two real
# builds of each, and sbuild's build proves the build dependencies.
#   ccache_options    the CMake options that put ccache before the compilers,
#                     or take it away again where it is not there or not
#                     wanted (TOLVO_CCACHE=0)
ccache_options() {
  local launcher=
  [ "${TOLVO_CCACHE:-1}" = 0 ] || ! command -v ccache >/dev/null || launcher=ccache
  echo "-DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
}
