#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# piuparts' upgrade test from one Debian release to the next with our two
# packages: the OLD release's package installed on OLD from a local
# repository (it is in no archive), the system dist-upgraded to NEW with the
# NEW release's package on offer, then purged; the chroot must be as a plain
# OLD system upgraded to NEW is, with the same strict flags as the install
# test (what our package leaves fails, what its dependencies leave warns).
# Checks in the log that the upgrade really went from one package to the
# other.
# Usage: piuparts_upgrade.sh OLD NEW OLD_DEB NEW_DEB TARBALL LOG
#   TARBALL a minimal OLD chroot; prints the verdict, exits 0 when it passed
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$1 new=$2 old_deb=$3 new_deb=$4 tarball=$5 log=$6
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
repos=$(mktemp -d)
trap 'rm -rf "$repos"' EXIT
# piuparts mounts each at the same path in the chroot
for side in old new; do
  deb=${side}_deb
  mkdir "$repos/$side"
  cp "${!deb}" "$repos/$side/"
  (cd "$repos/$side" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
done
piuparts --distribution="$old" --distribution="$new" --mirror="$mirror" \
  --extra-repo="deb $mirror $old-updates main" --extra-repo="deb $security $old-security main" \
  --bindmount="$repos/old" --extra-repo="deb [trusted=yes] file://$repos/old ./" \
  --distupgrade-to-testdebs-from="$repos/new" \
  --basetgz="$tarball" --warn-on-others \
  --scriptsdir=/etc/piuparts/scripts --scriptsdir=/etc/piuparts/scripts-leftovers \
  --scriptsdir="$here/piuparts-scripts" \
  --log-file="$log" "$new_deb" >/dev/null 2>&1
code=$?
pkg=$(dpkg-deb -f "$new_deb" Package)
old_version=$(dpkg-deb -f "$old_deb" Version) new_version=$(dpkg-deb -f "$new_deb" Version)
sed -n '/Package purging left files on system/,/^$/{/^$/d; s/^[0-9m.s]* \(INFO: \)\{0,1\}//; s/^/  piuparts: /; p}' "$log"
grep -E '(PASS|FAIL):' "$log" | sed 's/^[0-9m.s]* [A-Z]*: /  piuparts: /'
[ "$code" = 0 ] || grep -E 'ERROR|FAIL' "$log" | tail -n 20
# the upgrade must have happened: a piuparts run that installed only one of
# them would pass as well
up=0
grep -q "Setting up $pkg ($old_version)" "$log" &&
  grep -q "Unpacking $pkg ($new_version) over ($old_version)" "$log" && up=1
[ "$up" = 1 ] && echo "  piuparts: $pkg $old_version installed on $old, replaced by $new_version in the dist-upgrade to $new" ||
  echo "  the log does not show $pkg $old_version replaced by $new_version"
[ "$code" = 0 ] && [ "$up" = 1 ]
