#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The network-ports file the build installs configures nothing and has no
# bad line; with its examples uncommented, both are taken as the port list
# shows: so `cmake --install` puts it where the installed programs read it
# (for the prefix /usr and the package in /etc, for /usr/local under it).
# The tree is installed under a directory of the test's own (DESTDIR),
# which the port list is given as its root.
# Usage: shipped_config_test.sh CMAKE BUILD_DIR
set -uo pipefail
cmake=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
DESTDIR=$dest "$cmake" --install "$build" >"$work/install.log" 2>&1 ||
  { echo "FAIL: cmake --install"; cat "$work/install.log"; exit 1; }
mapfile -t files < <(find "$dest" -name network-ports -type f)
ports=$(find "$dest" -name tolvo_serial_ports -type f)
[ ${#files[@]} = 1 ] && [ -x "$ports" ] ||
  { echo "FAIL: not one network-ports file and the port list installed:"; find "$dest" -type f; exit 1; }
export TOLVO_NETWORK_PORTS_ROOT=$dest XDG_CONFIG_HOME=$work/none
"$ports" >"$work/out" 2>"$work/err"
if grep -q "network port" "$work/out" || [ -s "$work/err" ]; then
  echo "FAIL: the shipped file configures something or has a bad line"; cat "$work/out" "$work/err"; exit 1
fi
sed -i 's/^#\([0-9]\)/\1/' "${files[0]}"
"$ports" >"$work/out" 2>"$work/err"
grep -qE '^100 +rfc2217://pi-lab-3:2001 +network port, rfc2217' "$work/out" &&
  grep -qE '^101 +tcp://192.168.10.7:4001 +network port, raw TCP' "$work/out" && [ ! -s "$work/err" ] ||
  { echo "FAIL: the examples, uncommented in ${files[0]#"$dest"}:"; cat "$work/out" "$work/err"; exit 1; }
echo "ok: the installed network-ports file, ${files[0]#"$dest"}, is the one read"
