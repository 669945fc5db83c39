#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package through Debian's own QA tools, as the archive runs them,
# none of them on the host: the source package made with dpkg-source and
# linted; built from it in a clean chroot by sbuild (unshare mode), which
# proves Build-Depends complete; that .deb installed, removed and purged by
# piuparts in a minimal chroot with only what Depends brings; and
# debian/tests run by autopkgtest against the installed package in a
# container. All three start from one minimal Debian 12 tarball that
# mmdebstrap makes once under the cache. Tells each tool's time.
# Usage: debian_qa.sh [OUT]   (needs root; OUT keeps the packages and logs,
#                              default a temporary directory)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/checks.sh"
source "$root/scripts/progress.sh"
if [ "$(id -u)" != 0 ]; then
  echo "debian_qa.sh needs root (mmdebstrap, and the user namespaces of sbuild and autopkgtest)" >&2
  exit 1
fi
if [ -n "${1:-}" ]; then
  out=$(mkdir -p "$1" && cd "$1" && pwd)
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
finish() { echo "Debian QA: $passes passed, $failures failed"; [ "$failures" = 0 ]; exit; }
pkg=tolvo-serial-sample
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
cache=${TOLVO_QA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvo_serial_sample/debian-qa}
tarball=$cache/bookworm-amd64.tar.gz
mkdir -p "$cache"

# sbuild and autopkgtest map the chroot's users onto root's subordinate ids
# (scripts/setup.sh gives root a range).
grep -q '^root:' /etc/subuid 2>/dev/null && grep -q '^root:' /etc/subgid 2>/dev/null ||
  { echo "root has no subordinate ids in /etc/subuid and /etc/subgid: run scripts/setup.sh" >&2; exit 1; }

# What piuparts makes for itself (debootstrap --variant=minbase), with the
# point releases and security updates as a machine has them. sbuild adds
# build-essential; piuparts and autopkgtest start from it as it is.
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main" "deb $security bookworm-security main")
# one run makes it, another run at the same time waits for it
exec 9>"$cache/lock"
flock 9
if [ ! -s "$tarball" ]; then
  start=$SECONDS
  echo "making the chroot tarball (mmdebstrap --variant=minbase bookworm)"
  # into a new name first: a stopped run leaves no half tarball behind
  quietly "$cache/mmdebstrap.log" \
    mmdebstrap --variant=minbase --format=tar bookworm "$cache/new.tar.gz" "${sources[@]}" || exit 1
  mv "$cache/new.tar.gz" "$tarball"
  echo "made $tarball ($(du -m "$tarball" | cut -f1) MB) in $(seconds_since "$start") s"
fi
flock -u 9

# The source package, from the tree as checked out.
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$out/$pkg-${version%-*}
rm -rf "$src" && mkdir -p "$src"
(cd "$root" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$src"
if ! (cd "$out" && dpkg-source -b "$(basename "$src")" >"$out/dpkg-source.log" 2>&1); then
  cat "$out/dpkg-source.log"
  fail "dpkg-source -b makes the source package"
  finish
fi
dsc=$out/${pkg}_$version.dsc
pass "dpkg-source -b makes $(basename "$dsc")"
check "the source package declares its autopkgtest" grep -qx 'Testsuite: autopkgtest' "$dsc"
lint=$(lintian --pedantic -I -E "$dsc" 2>&1 | grep -v 'running with root privileges')
echo "$lint" | grep -E '^[EWIPX]:' | sed 's/^/  /'
check "lintian --pedantic on the source package: no tag at all" bash -c "! grep -qE '^[EWIPX]:' <<<\"\$0\"" "$lint"

echo "=== sbuild: the package from the .dsc in a clean chroot"
start=$SECONDS
rm -rf "$out/sbuild" "$out/autopkgtest"
mkdir -p "$out/sbuild"
(cd "$out/sbuild" && sbuild --chroot-mode=unshare --chroot="$tarball" --dist=bookworm --arch=amd64 \
  --no-run-lintian --no-run-piuparts --no-run-autopkgtest --jobs="$(nproc)" "$dsc" >"$out/sbuild.log" 2>&1)
code=$?
log=$(ls "$out"/sbuild/${pkg}_${version}_amd64.build 2>/dev/null)
if [ "$code" != 0 ]; then
  tail -n 40 "${log:-$out/sbuild.log}"
  fail "sbuild builds it from the source package (exit $code)"
  finish
fi
# its own figures: installing the build dependencies, building, all of it
sed -n 's/^\(Install-Time\|Build-Time\|Package-Time\): \([0-9]*\)$/  sbuild: \1 \2 s/p' "$log"
pass "sbuild builds it from the source package, Build-Depends alone ($(seconds_since "$start") s)"
deb=$out/sbuild/${pkg}_${version}_amd64.deb

echo "=== piuparts: install, remove and purge in a minimal chroot"
start=$SECONDS
# Debian's own strict runs (piuparts.debian.org's sid-strict) fail on what
# the package tested leaves behind and only warn on what its dependencies
# leave; here systemd, pulled in through GTK's settings backend (dconf) and
# the session bus, leaves the directories its tmpfiles make in its postinst.
piuparts --distribution=bookworm --mirror="$mirror" \
  --extra-repo="deb $mirror bookworm-updates main" --extra-repo="deb $security bookworm-security main" \
  --basetgz="$tarball" --no-upgrade-test --warn-on-others \
  --scriptsdir=/etc/piuparts/scripts --scriptsdir=/etc/piuparts/scripts-leftovers \
  --log-file="$out/piuparts.log" "$deb" >/dev/null 2>&1
code=$?
sed -n '/Package purging left files on system/,/^$/{/^$/d; s/^[0-9m.s]* \(INFO: \)\{0,1\}//; s/^/  piuparts: /; p}' "$out/piuparts.log"
grep -E '(PASS|FAIL):' "$out/piuparts.log" | sed 's/^[0-9m.s]* [A-Z]*: /  piuparts: /'
if [ "$code" != 0 ]; then
  grep -E 'ERROR|FAIL' "$out/piuparts.log" | tail -n 20
fi
check "piuparts: installs with only its Depends, purges leaving nothing of its own ($(seconds_since "$start") s)" \
  test "$code" = 0

echo "=== autopkgtest: debian/tests against the installed package"
start=$SECONDS
autopkgtest --apt-upgrade --no-built-binaries --output-dir="$out/autopkgtest" "$deb" "$dsc" -- \
  unshare --release=bookworm --arch=amd64 --tarball="$tarball" >"$out/autopkgtest.log" 2>&1
code=$?
# 0 all passed, 2 some skipped, 4 some failed (autopkgtest(1))
if [ "$code" != 0 ]; then
  grep -vE '^(Get|Ign|Hit|Selecting|Preparing|Unpacking|Setting up|Processing)' "$out/autopkgtest.log" | tail -n 60
fi
[ ! -f "$out/autopkgtest/summary" ] || sed 's/^/  autopkgtest: /' "$out/autopkgtest/summary"
check "autopkgtest: every test passes, none skipped ($(seconds_since "$start") s)" test "$code" = 0
finish
