#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ctest on BUILD_DIR with ARGS, failing also where a test skipped: on a
# release's root every test can run, and a skip there would hide one.
# Usage: ctest_strict.sh BUILD_DIR [CTEST ARGS...]
set -uo pipefail
dir=$1; shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@" | tee "$log"
code=${PIPESTATUS[0]}
if grep -E '\*\*\*Skipped|Not Run' "$log"; then
  echo "ctest_strict.sh: a test skipped"
  exit 1
fi
grep -q '^100% tests passed' "$log" || { [ "$code" != 0 ] || code=1; }
exit "$code"
