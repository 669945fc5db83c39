#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages through Debian's own QA tools, as the archive runs them,
# none of them on the host, for every release in scripts/releases.sh: the
# release's source package (release_source) made with dpkg-source; built
# from it in a clean chroot of that release by sbuild (unshare mode), which
# proves Build-Depends complete, and linted there by that release's own
# lintian, source and binaries; that .deb installed, removed and purged by
# piuparts in a minimal chroot of the release with only what Depends brings;
# and debian/tests run by autopkgtest against the installed package in a
# container of the release. Then piuparts' upgrade test from each release to
# the next with our packages of both. Each release's tools start from its
# one minimal tarball (scripts/base_tarball.sh), which the ARM chroots and
# the other releases' roots start from too; they fetch their packages for
# themselves. Tells each tool's time.
# Usage: debian_qa.sh [OUT [RELEASE...]]   (needs root)
#   OUT keeps, per release, the source package in OUT/RELEASE/ and the amd64
#   packages and logs in OUT/RELEASE/amd64/ (default a temporary directory);
#   RELEASE... only those (default all of them)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/checks.sh"
source "$root/scripts/progress.sh"
source "$root/scripts/releases.sh"
source "$root/scripts/base_tarball.sh"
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
[ $# -le 1 ] || releases=("${@:2}")
for r in "${releases[@]}"; do release_number "$r" >/dev/null || exit 1; done
finish() { echo "Debian QA: $passes passed, $failures failed"; [ "$failures" = 0 ]; exit; }
pkg=tolvo-serial-sample arch=amd64
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
cache=$base_cache
mkdir -p "$cache"

# sbuild and autopkgtest map the chroot's users onto root's subordinate ids
# (scripts/setup.sh gives root a range).
grep -q '^root:' /etc/subuid 2>/dev/null && grep -q '^root:' /etc/subgid 2>/dev/null ||
  { echo "root has no subordinate ids in /etc/subuid and /etc/subgid: run scripts/setup.sh" >&2; exit 1; }

tarball() { base_tarball "$1"; }
# What piuparts makes for itself (debootstrap --variant=minbase), with the
# point releases and security updates as a machine has them
# (scripts/base_tarball.sh). sbuild adds build-essential; piuparts and
# autopkgtest start from it as it is.
make_tarball() {  # make_tarball RELEASE
  base_tarball_ready "$1" "$cache/mmdebstrap-$1.log"
}

# lintian's tags on our packages in sbuild's log: LEVEL: PACKAGE[ source]: tag
lintian_tags() { sed -n '/^Running lintian\.\.\.$/,/^\(I: \)\{0,1\}Lintian run /p' "$1" | grep -E "^[EWIPXO]: ${pkg}[^:]*: "; }

# Where every step of a release passed, its .deb for the upgrade test.
declare -A built=()

qa_release() {  # qa_release RELEASE
  local release=$1 version dir bin src dsc deb log code start tags lintian_version
  echo "=== Debian $(release_number "$release") ($release)"
  make_tarball "$release" || { fail "mmdebstrap makes the $release tarball"; return; }
  local tgz
  tgz=$(tarball "$release")
  version=$(release_version "$release")
  dir=$out/$release bin=$out/$release/$arch
  rm -rf "$dir" && mkdir -p "$bin"
  src=$dir/$pkg-$version
  release_source "$release" "$src" || { fail "release_source $release"; return; }
  if ! (cd "$dir" && dpkg-source -b "$(basename "$src")" >"$bin/dpkg-source.log" 2>&1); then
    cat "$bin/dpkg-source.log"
    fail "dpkg-source -b makes the $release source package"
    return
  fi
  rm -rf "$src"
  dsc=$dir/${pkg}_$version.dsc
  pass "dpkg-source -b makes $(basename "$dsc")"
  check "the source package declares its autopkgtest" grep -qx 'Testsuite: autopkgtest' "$dsc"

  echo "--- sbuild: the package from the .dsc in a clean $release chroot, then $release's lintian on it"
  start=$SECONDS
  # lintian runs in the build chroot on the .changes and the .dsc, so it is
  # the release's own, which knows that release's policy
  (cd "$bin" && sbuild --chroot-mode=unshare --chroot="$tgz" --dist="$release" --arch="$arch" \
    --run-lintian --lintian-opt=--pedantic --lintian-opt=-I --lintian-opt=-E \
    --no-run-piuparts --no-run-autopkgtest --jobs="$(nproc)" "$dsc" >"$bin/sbuild.log" 2>&1)
  code=$?
  log=$(ls "$bin"/${pkg}_${version}_$arch.build 2>/dev/null)
  if [ "$code" != 0 ] || [ -z "$log" ]; then
    tail -n 40 "${log:-$bin/sbuild.log}"
    fail "sbuild builds it from the $release source package (exit $code)"
    return
  fi
  # its own figures: installing the build dependencies, building, all of it
  sed -n 's/^\(Install-Time\|Build-Time\|Package-Time\): \([0-9]*\)$/  sbuild: \1 \2 s/p' "$log"
  pass "sbuild builds it from the $release source package, Build-Depends alone ($(seconds_since "$start") s)"
  deb=$bin/${pkg}_${version}_$arch.deb
  lintian_version=$(sed -n 's/^Setting up lintian (\(.*\)) \.\.\.$/\1/p' "$log" | tail -n1)
  tags=$(lintian_tags "$log")
  [ -z "$tags" ] || sed 's/^/  /' <<<"$tags"
  if ! grep -q '^Running lintian\.\.\.$' "$log" || [ -z "$lintian_version" ]; then
    fail "lintian did not run in the $release chroot"
  else
    check "lintian $lintian_version ($release) --pedantic -I -E on the source package: no tag at all" \
      bash -c "! grep -q ' source: ' <<<\"\$0\"" "$tags"
    check "lintian $lintian_version ($release) --pedantic on the binary packages: no error, no warning" \
      bash -c "! grep -vE '^[EWIPXO]: [^:]* source: ' <<<\"\$0\" | grep -qE '^[EW]: '" "$tags"
  fi

  echo "--- piuparts: install, remove and purge in a minimal $release chroot"
  start=$SECONDS
  # Debian's own strict runs (piuparts.debian.org's sid-strict) fail on what
  # the package tested leaves behind and only warn on what its dependencies
  # leave; here systemd, pulled in through GTK's settings backend (dconf) and
  # the session bus, leaves the directories its tmpfiles make in its postinst.
  # In a mount namespace of its own, its chroot under this run's tree: a
  # piuparts ended from outside (the test command ends what runs beside a
  # step that failed) cleans up nothing, and left its mounts on the host
  # and its unpacked chroot in /tmp.
  rm -rf --one-file-system "$bin/piuparts-tmp" && mkdir "$bin/piuparts-tmp"
  unshare --mount --propagation private piuparts --tmpdir="$bin/piuparts-tmp" --distribution="$release" --mirror="$mirror" \
    --extra-repo="deb $mirror $release-updates main" --extra-repo="deb $security $release-security main" \
    --basetgz="$tgz" --no-upgrade-test --warn-on-others \
    --scriptsdir=/etc/piuparts/scripts --scriptsdir=/etc/piuparts/scripts-leftovers \
    --scriptsdir="$root/tests/packaging/piuparts-scripts" \
    --log-file="$bin/piuparts.log" "$deb" >/dev/null 2>&1
  code=$?
  rm -rf --one-file-system "$bin/piuparts-tmp"
  sed -n '/Package purging left files on system/,/^$/{/^$/d; s/^[0-9m.s]* \(INFO: \)\{0,1\}//; s/^/  piuparts: /; p}' "$bin/piuparts.log"
  grep -E '(PASS|FAIL):' "$bin/piuparts.log" | sed 's/^[0-9m.s]* [A-Z]*: /  piuparts: /'
  [ "$code" = 0 ] || grep -E 'ERROR|FAIL' "$bin/piuparts.log" | tail -n 20
  check "piuparts ($release): installs with only its Depends, purges leaving nothing of its own ($(seconds_since "$start") s)" \
    test "$code" = 0
  local piuparts_code=$code

  echo "--- autopkgtest: debian/tests against the installed package in a $release container"
  start=$SECONDS
  rm -rf "$bin/autopkgtest"
  autopkgtest --apt-upgrade --no-built-binaries --output-dir="$bin/autopkgtest" "$deb" "$dsc" -- \
    unshare --release="$release" --arch="$arch" --tarball="$tgz" >"$bin/autopkgtest.log" 2>&1
  code=$?
  # 0 all passed, 2 some skipped, 4 some failed (autopkgtest(1))
  if [ "$code" != 0 ]; then
    grep -vE '^(Get|Ign|Hit|Selecting|Preparing|Unpacking|Setting up|Processing)' "$bin/autopkgtest.log" | tail -n 60
  fi
  [ ! -f "$bin/autopkgtest/summary" ] || sed 's/^/  autopkgtest: /' "$bin/autopkgtest/summary"
  check "autopkgtest ($release): every test passes, none skipped ($(seconds_since "$start") s)" test "$code" = 0
  [ "$piuparts_code" != 0 ] || built[$release]=$deb
}

for release in "${releases[@]}"; do qa_release "$release"; done

# From each release to the next, where both packages passed on their own.
for ((i = 1; i < ${#releases[@]}; i++)); do
  from=${releases[i - 1]} to=${releases[i]}
  echo "=== piuparts: upgrade from Debian $(release_number "$from") to Debian $(release_number "$to")"
  if [ -z "${built[$from]:-}" ] || [ -z "${built[$to]:-}" ]; then
    fail "the upgrade test from $from to $to: the packages of both did not pass piuparts"
    continue
  fi
  start=$SECONDS
  bash "$root/tests/packaging/piuparts_upgrade.sh" "$from" "$to" "${built[$from]}" "${built[$to]}" \
    "$(tarball "$from")" "$out/$to/$arch/piuparts.log" "$out/$to/$arch/piuparts-upgrade-from-$from.log"
  check "piuparts: ours of $from installed, the system upgraded to $to with ours of $to, purged: nothing of ours left, nothing broken ($(seconds_since "$start") s)" \
    test $? = 0
done
finish
