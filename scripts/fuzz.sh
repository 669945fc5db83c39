#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (tests/fuzz/: libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, by Debian's clang) into build-fuzz/ (or
# $FUZZ_DIR) and runs each over its seed corpus (tests/fuzz/corpus/NAME),
# then on new inputs for SECONDS (default 7: the test command's minute for
# all eleven). New inputs that reach new code are kept in the build
# directory's corpus/NAME, and read again by the next run; an input that
# crashes a target is written to the build directory's crashes/ and the run
# fails. Prints one line per target: runs, executions per second, coverage.
# Usage: fuzz.sh [SECONDS] [TARGET...]
#   FUZZ_JOBS=N  runs N targets at once (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/progress.sh"
source "$root/scripts/ccache.sh"
seconds=${1:-7}
shift || true
dir=${FUZZ_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-1}
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(safe_text lock_file proc_stat mountinfo sysfs_attr link_text reply_text process_name com_numbers
    telnet_codec network_config)
cxx=$(command -v clang++) || {
  echo "fuzz.sh: no clang++ (Debian packages clang and libclang-rt-dev; scripts/setup.sh installs them)" >&2
  exit 1
}
cc=$(command -v clang)
mkdir -p "$dir/crashes"
quietly "$dir/configure.log" cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTOLVO_FUZZ=ON -DTOLVO_WERROR=ON -DTOLVO_BUILD_APP=OFF -DTOLVO_BUILD_TESTS=OFF -DTOLVO_BUILD_BENCH=OFF $(ccache_options)
quietly "$dir/build.log" cmake --build "$dir" -j4 --target "${targets[@]/%/_fuzz}"

# mountinfo is read in pieces of an 8 KB buffer: its inputs may be longer.
max_len() { [ "$1" = mountinfo ] && echo 20000 || echo 8192; }

run_one() {
  local name=$1 log="$dir/$1.log" corpus="$dir/corpus/$1"
  mkdir -p "$corpus"
  if ! UBSAN_OPTIONS=print_stacktrace=1 "$dir/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" \
      -max_len="$(max_len "$name")" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/crashes/$name-" "$corpus" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1; then
    echo "$name: FAILED, see $log and $dir/crashes/"
    return 1
  fi
  # The last status line: "#N DONE cov: C ft: F corp: ..."; then the final stats.
  local status runs rate
  status=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "$name: $runs runs in $seconds s, $rate exec/s, $(echo "$status" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+')"
}
export -f run_one max_len
export dir seconds root
start=$SECONDS
echo "fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
echo "fuzzed in $(seconds_since "$start") s"
