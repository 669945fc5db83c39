#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The arm64 and armhf Debian packages for every release served
# (scripts/releases.sh), cross-built on amd64 in a chroot of that release
# that this script makes once from the release's base tarball
# (scripts/base_tarball.sh) and keeps under the user's cache, its packages
# fetched into the release's apt archive cache, once for all the release's
# roots; only those chroots get the
# foreign architectures, never the host. Each
# release's package is built from that release's source (its version, say
# 1.0.0~deb13) against that release's libraries, so armhf on Debian 13
# depends on the 64-bit time_t ("t64") ones. Each package is built twice, in
# two directories, so the package test can compare them; then the test
# programs are cross-built, for the tests that run under qemu-user
# (tests/arm/), through the chroot's compiler cache (the packages never
# are). Tells each step on one line.
# Leaves OUT/RELEASE/ARCH/*.deb (the packages), OUT/RELEASE/ARCH/rebuild/*.deb
# (the second build) and the test build in the release chroot's
# /build/ARCH/tests.
# Usage: cross_arm.sh [OUT [ARCH...]]   (default: build-arm arm64 armhf;
#        TOLVO_RELEASES="trixie" serves only the releases named)
#        cross_arm.sh --chroots [ARCH...]   only makes or brings up the chroots
#        (the test command runs it beside the steps that compute)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/progress.sh"
source "$root/scripts/arm_chroot.sh"
source "$root/scripts/base_tarball.sh"
source "$root/scripts/ccache.sh"
if [ "$(id -u)" != 0 ]; then
  echo "scripts/cross_arm.sh needs root (mmdebstrap, chroot, namespaces): run it with sudo" >&2
  exit 1
fi
chroots_only=
if [ "${1:-}" = --chroots ]; then
  chroots_only=1 out=
else
  out=${1:-$root/build-arm}
fi
shift || true
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)
served=$(arm_releases)
start=$SECONDS
jobs=${TOLVO_JOBS:-$(nproc)}
[ -z "$out" ] || mkdir -p "$out"

# What the chroot has beyond the base and build-essential (what debootstrap's
# buildd variant adds): the cross compilers,
# the native tools the builds and the tests run (lintian: the package is
# judged by its own release's), and for each architecture the package's
# build dependencies and the libraries the tests link or load. The tests'
# own tools are named too (useradd, mount): Debian 13's minbase leaves
# passwd and mount out.
native=(crossbuild-essential-arm64 crossbuild-essential-armhf cmake pkg-config debhelper lintian
  xvfb xauth openbox xdotool x11-utils socat imagemagick desktop-file-utils procps psmisc file
  minicom python3-serial passwd mount
  # ip, for the private network test (a network of its own is made outside)
  iproute2
  # the serial device server of the network port tests, and their certificates' maker
  ser2net openssl
  # the compiler cache the test builds go through (scripts/ccache.sh)
  ccache)
target=(libgtest-dev libx11-dev librsvg2-common)

# make_chroot RELEASE SOURCE: the release's chroot made, or brought up to
# what SOURCE's debian/control and the lists above ask, under its lock
make_chroot() {
  local release=$1 src=$2 chroot_dir wanted log from hook a
  chroot_dir=$(arm_root)
  wanted=$( { echo "$release"; printf '%s\n' "${native[@]}" "${target[@]}" "${archs[@]}"
              sed -n '/^Build-Depends:/,/^[^ ]/p' "$src/debian/control"; } | sha256sum | cut -c1-16)
  mkdir -p "$arm_cache"
  if [ ! -x "$chroot_dir/usr/bin/apt-get" ]; then
    rm -rf "$chroot_dir.new"
    echo "making the $release chroot (the $release base tarball) in $chroot_dir"
    base_tarball_ready "$release" "$arm_cache/mmdebstrap.log"
    base_extract "$release" "$chroot_dir.new"
    # until the packages below are in, it has no .tolvo-packages: a stopped
    # run's chroot gets them on the next run
    rm -rf "$chroot_dir"
    mv "$chroot_dir.new" "$chroot_dir"
  fi
  [ "$(cat "$chroot_dir/.tolvo-packages" 2>/dev/null)" != "$wanted" ] || return 0
  echo "installing the cross compilers and the build dependencies in the $release chroot"
  # the log of every install into this chroot: its failed hooks are found there
  log=$arm_cache/apt.log
  from=1
  [ ! -f "$log" ] || from=$(($(wc -l <"$log") + 1))
  cp "$src/debian/control" "$chroot_dir/tmp-control"
  # The qemu binaries are CMake's emulator for the tests.
  cp /usr/bin/qemu-aarch64-static /usr/bin/qemu-arm-static "$chroot_dir/usr/bin/"
  # Every install with the release's apt archive cache as the chroot's own
  # (scripts/base_tarball.sh: what any root of the release fetched is here),
  # one apt at a time there.
  local cache
  cache=$(base_archives "$release")
  apt_() { arm_archives=$cache base_apt "$release" in_chroot apt-get -y -q --no-install-recommends "$@"; }
  build_dep() {
    arm_archives=$cache base_apt "$release" in_chroot bash -c 'mkdir -p /tmp/src/debian &&
      cp /tmp-control /tmp/src/debian/control && cd /tmp/src &&
      apt-get -y -q --no-install-recommends build-dep -a "$0" .' "$1"
  }
  # each step's failure its own: under || the shell's -e stops nothing
  install_all() {
    for a in "${archs[@]}"; do in_chroot dpkg --add-architecture "$a" || return; done
    in_chroot apt-get update -q || return
    # build-essential: what debootstrap's buildd variant adds to minbase
    apt_ install build-essential "${native[@]}" || return
    for a in "${archs[@]}"; do
      build_dep "$a" || return
      apt_ install $(printf "%s:$a " "${target[@]}") || return
    done
  }
  install_all >>"$log" 2>&1 || _failed "$log" $?
  rm -f "$chroot_dir/tmp-control"
  tail -n +"$from" "$log" | grep '^Need to get' | sed 's/^/  apt: /' || true
  # Install hooks that run the target's own programs (the image-loader,
  # input-method and GIO module caches) fail here with "Exec format error";
  # they run again under the emulator.
  for hook in $(grep -o '^/var/lib/dpkg/info/[^ ]*\.postinst: [0-9]*: [^ ]*: Exec format error' "$log" |
                cut -d: -f1-2 | sort -u); do
    echo "  again under the emulator: $hook configure"
    emulated "$hook" configure >>"$log" 2>&1 || _failed "$log" $?
  done
  echo "$wanted" >"$chroot_dir/.tolvo-packages"
}

SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) || SOURCE_DATE_EPOCH=0
export SOURCE_DATE_EPOCH
for release in $served; do
  release_start=$SECONDS
  arm_use "$release"
  echo "--- $release ($(release_version "$release"))"
  arm_lock
  chroot_dir=$(arm_root)
  # the tree as that release builds it, outside the chroot until it is there
  src=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-arm-src.XXXXXX")
  trap 'rm -rf "$src"' EXIT
  release_source "$release" "$src/src"
  make_chroot "$release" "$src/src"
  if [ -n "$chroots_only" ]; then
    rm -rf "$src"
    arm_unlock
    echo "$release chroot ready in $(seconds_since "$release_start") s"
    continue
  fi
  for a in "${archs[@]}"; do
    t=$(arm_triplet "$a")
    b=$chroot_dir/build/$a
    o=$out/$release/$a
    rm -rf "$b" "$o"
    mkdir -p "$b" "$o/rebuild"
    for n in 1 2; do
      mkdir -p "$b/p$n"
      cp -a "$src/src" "$b/p$n/src"
      # With both architectures in the chroot, wx-config must be the target's.
      counting "building the $release $a package ($n of 2)" "$b/p$n/build.log" \
        make_percent \
        in_chroot bash -c 'cd "$0" && DEB_BUILD_OPTIONS="parallel=$1" WX_CONFIG="/usr/lib/$2/wx/config/gtk3-unicode-3.2" \
          dpkg-buildpackage -a "$3" -us -uc -b' "/build/$a/p$n/src" "$jobs" "$t" "$a"
    done
    cp "$b"/p1/*.deb "$b"/p1/*.buildinfo "$b"/p1/*.changes "$o/"
    cp "$b"/p2/*.deb "$o/rebuild/"

    echo "configuring the $release $a tests"
    # the chroot's ccache (installed with it), unless not wanted
    launcher=
    ! ccache_wanted || launcher=ccache
    mkdir -p "$b/tests"
    cp -a "$b/p1/src" "$b/tests/src"
    quietly "$b/tests/configure.log" arm_configure_tests "$a" "/build/$a/tests" "$launcher"
    counting "building the $release $a tests" "$b/tests/build.log" make_percent \
      in_chroot cmake --build "/build/$a/tests/build" -j"$jobs"
  done
  rm -rf "$src"
  arm_unlock
  du -sh "$arm_cache" | sed "s/\t.*/ in the $release chroot cache/"
  echo "$release done in $(seconds_since "$release_start") s"
done
echo "done in $(seconds_since "$start") s"
