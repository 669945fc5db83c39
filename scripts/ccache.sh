# SPDX-License-Identifier: MIT
# Sourced by the scripts that build the tree for its tests: where ccache is
# installed (scripts/setup.sh installs it for the tests), the compilers run
# through it, so a run that builds what an earlier run built takes the
# objects from the cache instead of compiling them again. The Debian
# packages are never built through it: the package tests compare two real
# builds of each, and sbuild's build proves the build dependencies.
#   ccache_wanted     true unless the user asked for none (TOLVO_CCACHE=0)
#   ccache_options    the CMake options that put ccache before the compilers,
#                     or take it away again where it is not there, not
#                     wanted (TOLVO_CCACHE=0) or its cache cannot be written
#                     (ccache would fail every compiler run)
#   without_ccache COMMAND...   COMMAND (a package build) with no compiler
#                     cache, whatever this machine's user set up: CMake's
#                     launcher variables from the environment, or ccache's
#                     compiler links in PATH
ccache_wanted() { [ "${TOLVO_CCACHE:-1}" != 0 ]; }
ccache_options() {
  local launcher= dir
  if ccache_wanted && command -v ccache >/dev/null; then
    dir=$(ccache --get-config cache_dir 2>/dev/null) || dir=
    if [ -n "$dir" ] && mkdir -p "$dir/tmp" 2>/dev/null && [ -w "$dir/tmp" ] &&
       touch "$dir/tmp/.tolvo-probe" 2>/dev/null && rm -f "$dir/tmp/.tolvo-probe"; then
      launcher=ccache
    else
      echo "ccache: its cache (${dir:-none}) cannot be written: building without it" >&2
    fi
  fi
  echo "-DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
}
without_ccache() {
  env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 "$@"
}
