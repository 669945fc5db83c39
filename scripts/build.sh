#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds into build/ (or $BUILD_DIR), warnings as errors,
# through ccache where it is installed (scripts/ccache.sh).
# Tells each step on one line; the compiler's words only when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/progress.sh"
source "$root/scripts/ccache.sh"
dir=${BUILD_DIR:-$root/build}
start=$SECONDS
mkdir -p "$dir"
echo "configuring $dir"
quietly "$dir/configure.log" cmake -S "$root" -B "$dir" -DTOLVO_WERROR=ON $(ccache_options) "$@"
counting "building" "$dir/build.log" make_percent cmake --build "$dir" -j"$(nproc)"
echo "built in $(seconds_since "$start") s"
