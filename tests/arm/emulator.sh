#!/bin/sh
# SPDX-License-Identifier: MIT
# CMake's emulator for the ARM tests: runs PROGRAM under QEMU through a link
# named as PROGRAM, so that the process's argv[0], which the port list shows
# as a holder's name, is the program's, as on a real board, not QEMU's.
# Usage: emulator.sh QEMU PROGRAM [ARGS...]
set -eu
qemu=$1 prog=$2
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-emulator.XXXXXX")
ln -s "$qemu" "$dir/${prog##*/}"
exec "$dir/${prog##*/}" "$@"
