#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs, only those still missing:
# `setup.sh run` what building and running the dialog needs, `setup.sh test`
# (the default) that and what the whole test suite needs, `setup.sh bench`
# that and what the benchmarks need, `setup.sh release` what the tests of a
# source build need with the Windows build made elsewhere (the other Debian
# release's root, tests/release/). `setup.sh MODE --list` prints the
# packages of MODE and installs nothing.
set -euo pipefail
run_packages=(
  g++ cmake make pkgconf
  libwxgtk3.2-dev libgtk-3-dev
  # TLS for the network ports
  libssl-dev
  # the icon theme and SVG loader the spin buttons draw with, and a font
  adwaita-icon-theme librsvg2-common fonts-dejavu-core
)
# the tests of a source build (ctest) and the Windows program under Wine
build_test_packages=(
  file libgtest-dev libx11-dev wine wine64 python3
  # what the tests run as root: useradd and userdel, mount
  passwd mount
  xvfb xauth x11-utils openbox xdotool socat imagemagick desktop-file-utils
  # the other programs the neighbour test runs on the same port
  minicom picocom python3-serial
  # the COM-number helper's test kills it at a chosen system call
  strace
  # networks of their own (scripts/enter_root.sh --net) for the emulated runs and
  # the other release's tests; sbuild's unshare mode brings up the build's
  # loopback with it too (Debian 13's does)
  iproute2
  # the compiler cache the tests' builds go through (scripts/ccache.sh)
  ccache
  # the serial device server the network ports are tested against, and the
  # tool that makes the certificates of its TLS tests
  ser2net openssl
  # the dialog on headless Wayland compositors, driven through the
  # accessibility tree on a session bus of its own
  weston mutter kwin-wayland dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  # a frame for KWin to draw: Debian 12's KWin has one of its own (aurorae),
  # Debian 13's only this one
  kwin-style-breeze
)
test_packages=(
  "${build_test_packages[@]}"
  dpkg-dev g++-mingw-w64-x86-64 libz-mingw-w64-dev nsis zip unzip icoutils
  # dpkg-buildpackage refuses to build without build-essential installed
  build-essential debhelper lintian appstream man-db
  # the chroot the ARM packages are cross-built in, and their tests' emulator
  debootstrap qemu-user-static
  # the real-driver rig: a QEMU guest on Debian's own kernel and udev (fetched by the rig),
  # and the disk that keeps its record of COM numbers across boots
  qemu-system-x86 busybox-static e2fsprogs
  # the ARM rig: qemu-system-aarch64 on Debian's arm64 kernel (fetched through the ARM chroot)
  qemu-system-arm
  # the Raspberry Pi rig frees the PL011 in a copy of the board's device tree (fdtput)
  device-tree-compiler
  # Debian 13's kernel is compressed with zstd; its udev, which the guest runs
  # from this machine's root, loads these libraries from there
  zstd libsystemd-shared libkmod2
  # Debian's QA tools on the package, in chroots and containers of their own
  # (tests/packaging/debian_qa.sh); uidmap maps their users
  mmdebstrap sbuild piuparts autopkgtest uidmap
  # the fuzz targets of the parsers of outside input (scripts/fuzz.sh): libFuzzer and the sanitizers
  clang libclang-rt-dev
)
# counts the instructions of a start-up, for scripts/bench.sh
bench_packages=(valgrind)
mode=${1:-test}
packages=("${run_packages[@]}")
case $mode in
  run) ;;
  release) packages+=("${build_test_packages[@]}") ;;
  test) packages+=("${test_packages[@]}") ;;
  bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "setup.sh: no mode called '$mode' (run, test, bench, release)" >&2; exit 2 ;;
esac
if [ "${2:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# sbuild's and autopkgtest's unshare modes map a chroot's users onto root's
# subordinate ids; a fresh machine gives root none. The range starts after
# every range already given, so no other user's ids are shared.
subids() {
  [ "${1:-test}" != run ] && [ "$(id -u)" = 0 ] || return 0
  local f first
  for f in /etc/subuid /etc/subgid; do
    [ -f "$f" ] || : >"$f"
    grep -q '^root:' "$f" && continue
    first=$(awk -F: 'BEGIN {m = 100000} $2 + $3 > m {m = $2 + $3} END {print m}' "$f")
    echo "root:$first:65536" >>"$f"
    echo "gave root the subordinate ids $first-$((first + 65535)) in $f"
  done
}
subids "$mode"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# Installing needs root: said at once, with what is missing, instead of
# "sudo: command not found" after the first step.
sudo=
if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null || ! sudo -v; then
    echo "setup.sh: installing what is missing (${missing[*]}) needs root." >&2
    echo "Run it as root, or as a user who may use sudo." >&2
    exit 1
  fi
  sudo=sudo
fi
source "$(dirname "$0")/progress.sh"
start=$SECONDS
log=$(mktemp "${TMPDIR:-/tmp}/tolvo-apt.XXXXXX.log")
echo "missing: ${missing[*]}"
echo "updating the package lists"
quietly "$log" $sudo apt-get update -q
all=$(apt-get install -s --no-install-recommends "${missing[@]}" | grep -c '^Inst ') || all=0
echo "installing $all packages (${#missing[@]} asked for, the rest what they need)"
set_up() { local n; n=$(grep -c '^Setting up ' "$1"); echo $((all > 0 && n < all ? n * 100 / all : 100)); }
counting "installing" "$log" set_up \
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
rm -f "$log"
echo "installed in $(seconds_since "$start") s"
