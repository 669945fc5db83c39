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
# The package lists of setup.sh, read from the script itself.
lists=$(sed -n '/^run_packages=(/,/^)/p; /^test_packages=(/,/^)/p' "$root/scripts/setup.sh" | grep -v '^ *#')
run=$(sed -n '/^run_packages=(/,/^)/p' <<<"$lists" | tr -d '()' | sed 's/run_packages=//')
test=$(sed -n '/^test_packages=(/,/^)/p' <<<"$lists" | tr -d '()' | sed 's/test_packages=//')
count() { chroot "$work/root" apt-get install --simulate --no-install-recommends $* 2>/dev/null | grep -c '^Inst '; }
echo "run command:  $(count $run) packages"
echo "test command: $(count $run $test) packages"
