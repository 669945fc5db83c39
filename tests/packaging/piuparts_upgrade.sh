#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# piuparts' upgrade test from one Debian release to the next with our two
# packages: the OLD release's package installed on OLD from a local
# repository (it is in no archive), the system dist-upgraded to NEW with the
# NEW release's package on offer, then purged; the chroot must be as a plain
# OLD system upgraded to NEW is. As in the install test, what our package
# leaves fails and what its dependencies leave only warns; piuparts cannot
# tell them apart here (it learns what the dependencies leave by installing
# them alone first, which its upgrade test does not do), so it only reports
# what is left, and a leftover fails unless piuparts' install test on NEW
# (INSTALL_LOG) put it down to the dependencies. Checks in the log that the
# upgrade really went from one package to the other.
# Usage: piuparts_upgrade.sh OLD NEW OLD_DEB NEW_DEB TARBALL INSTALL_LOG LOG
#   TARBALL a minimal OLD chroot; prints the verdict, exits 0 when it passed
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$1 new=$2 old_deb=$3 new_deb=$4 tarball=$5 install_log=$6 log=$7
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
repos=$(mktemp -d)
trap 'rm -rf "$repos" "$log.tmp"' EXIT
# piuparts mounts each at the same path in the chroot
for side in old new; do
  deb=${side}_deb
  mkdir "$repos/$side"
  cp "${!deb}" "$repos/$side/"
  (cd "$repos/$side" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
done
# in a mount namespace of its own, its chroot beside its log: see debian_qa.sh
tmp=$log.tmp
rm -rf --one-file-system "$tmp" && mkdir "$tmp"
unshare --mount --propagation private piuparts --tmpdir="$tmp" --distribution="$old" --distribution="$new" --mirror="$mirror" \
  --extra-repo="deb $mirror $old-updates main" --extra-repo="deb $security $old-security main" \
  --bindmount="$repos/old" --extra-repo="deb [trusted=yes] file://$repos/old ./" \
  --distupgrade-to-testdebs-from="$repos/new" \
  --basetgz="$tarball" --warn-on-others --warn-on-leftovers-after-purge \
  --scriptsdir=/etc/piuparts/scripts --scriptsdir=/etc/piuparts/scripts-leftovers \
  --scriptsdir="$here/piuparts-scripts" \
  --log-file="$log" "$new_deb" >/dev/null 2>&1
code=$?
pkg=$(dpkg-deb -f "$new_deb" Package)
old_version=$(dpkg-deb -f "$old_deb" Version) new_version=$(dpkg-deb -f "$new_deb" Version)
# the paths piuparts listed as left after the purge, one a line
leftovers() { sed -n '/Package purging left files on system:$/,/^\(These files\|$\|[0-9]\)/{s/^  \(\/[^\t]*\)\t.*/\1/p}' "$1" | sort -u; }
ours=$(comm -23 <(leftovers "$log") <(leftovers "$install_log"))
comm -12 <(leftovers "$log") <(leftovers "$install_log") |
  sed 's/^/  piuparts: left by the dependencies, as on '"$new"' alone: /'
[ -z "$ours" ] || sed 's/^/  piuparts: left, and not by the dependencies on their own: /' <<<"$ours"
grep -E '(PASS|FAIL):' "$log" | sed 's/^[0-9m.s]* [A-Z]*: /  piuparts: /'
[ "$code" = 0 ] || grep -E 'ERROR|FAIL' "$log" | tail -n 20
# the upgrade must have happened: a piuparts run that installed only one of
# them would pass as well
up=0
grep -q "Setting up $pkg ($old_version)" "$log" &&
  grep -q "Unpacking $pkg ($new_version) over ($old_version)" "$log" && up=1
[ "$up" = 1 ] && echo "  piuparts: $pkg $old_version installed on $old, replaced by $new_version in the dist-upgrade to $new" ||
  echo "  the log does not show $pkg $old_version replaced by $new_version"
[ "$code" = 0 ] && [ "$up" = 1 ] && [ -z "$ours" ]
