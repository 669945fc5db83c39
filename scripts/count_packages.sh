#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts the Debian packages that the README's two commands pull onto a fresh
# Debian 12: a minimal bookworm made with debootstrap (from the mirror this
# machine's apt uses), then what `apt-get install --no-install-recommends`
# would add for `setup.sh run` and for `setup.sh test`. Needs root; a few
# minutes. Not part of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail "$work/debootstrap.log"; exit 1; }
# The package lists of setup.sh, as the script itself gives them (its test
# list is made of other lists, which reading its text missed: it counted 0).
run=$(bash "$root/scripts/setup.sh" run --list)
test=$(bash "$root/scripts/setup.sh" test --list)
# A list apt refuses is an error, not a count of 0.
count() {
  local out
  out=$(chroot "$work/root" apt-get install --simulate --no-install-recommends "$@") || return 1
  grep -c '^Inst ' <<<"$out"
}
# shellcheck disable=SC2086  # one package a word
n_run=$(count $run)
# shellcheck disable=SC2086
n_test=$(count $test)
echo "run command:  $n_run packages"
echo "test command: $n_test packages"
