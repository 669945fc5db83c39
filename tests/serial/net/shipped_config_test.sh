#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The network-ports file the package ships configures nothing and has no bad
# line; with its examples uncommented, both are taken as the port list shows.
# Usage: shipped_config_test.sh TOLVO_SERIAL_PORTS SHIPPED_FILE
set -uo pipefail
ports=$1 shipped=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc/tolvo-serial-sample"
cp "$shipped" "$work/etc/tolvo-serial-sample/network-ports"
export TOLVO_NETWORK_PORTS_ROOT=$work XDG_CONFIG_HOME=$work/none
"$ports" >"$work/out" 2>"$work/err"
if grep -q "network port" "$work/out" || [ -s "$work/err" ]; then
  echo "FAIL: the shipped file configures something or has a bad line"; cat "$work/out" "$work/err"; exit 1
fi
sed -i 's/^#\([0-9]\)/\1/' "$work/etc/tolvo-serial-sample/network-ports"
"$ports" >"$work/out" 2>"$work/err"
grep -qE '^100 +rfc2217://pi-lab-3:2001 +network port, rfc2217' "$work/out" &&
  grep -qE '^101 +tcp://192.168.10.7:4001 +network port, raw TCP' "$work/out" && [ ! -s "$work/err" ] ||
  { echo "FAIL: the examples, uncommented:"; cat "$work/out" "$work/err"; exit 1; }
echo "ok: the shipped network-ports file"
