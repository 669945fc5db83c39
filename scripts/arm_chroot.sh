# SPDX-License-Identifier: MIT
# Sourced by the ARM build and its tests: one Debian chroot per release
# (scripts/releases.sh), kept between runs under the user's cache, and the
# two ways into it.
#   arm_use RELEASE               chooses the release's chroot for what follows
#   arm_root                      prints the chroot's path
#   arm_lock / arm_unlock         take and give back the chroot's lock, held
#                                 while a run makes, updates or installs into
#                                 it, so two runs at once never collide there
#   arm_releases                  the releases served: all of releases.sh's,
#                                 or those in TOLVO_RELEASES (say "trixie")
#   in_chroot COMMAND...          runs COMMAND in the chroot as root; ARM
#                                 programs there fail with "Exec format error"
#   emulated COMMAND...           the same in a private user namespace with
#                                 its own binfmt_misc, where ARM programs run
#                                 under qemu-user; the host's binfmt_misc is
#                                 never mounted or touched
# Both enter it by scripts/enter_root.sh (a private /dev without serial
# nodes, a pty instance of its own, an empty /tmp; a stop ends all of it and
# leaves nothing mounted), with the release's compiler cache at /ccache
# (CCACHE_DIR). With arm_private_net=1, also a network namespace of their
# own with only its loopback up, for tests that run beside others: their
# ports and X displays are their own. With arm_archives=DIR, DIR is the
# chroot's apt archive cache (the release's, scripts/base_tarball.sh).

arm_caches=${TOLVO_ARM_CACHES:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvo_serial_sample}
arm_use() { arm_release=$1 arm_cache=$arm_caches/arm-$1; }
arm_root() { echo "${arm_cache:?arm_use RELEASE first}/root"; }
arm_lock() {
  mkdir -p "$arm_caches"
  exec {_arm_lock_fd}>"$arm_cache.lock"
  flock -n "$_arm_lock_fd" && return
  echo "waiting for another run to be done with the $arm_release chroot"
  flock "$_arm_lock_fd"
}
arm_unlock() { exec {_arm_lock_fd}>&-; }
_arm_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$_arm_scripts/releases.sh"
arm_releases() {
  local r
  for r in ${TOLVO_RELEASES:-${releases[*]}}; do
    release_number "$r" >/dev/null || return 1
    echo "$r"
  done
}

_arm_enter() {  # _arm_enter EMULATED COMMAND...
  local opts=(--root "$(arm_root)" --bind "$arm_cache/ccache:/ccache") arch
  if [ "$1" = 1 ]; then
    opts+=(--userns)
    # qemu's own binfmt lines
    for arch in aarch64 arm; do opts+=(--binfmt "/usr/lib/binfmt.d/qemu-$arch.conf"); done
  fi
  shift
  [ -z "${arm_private_net:-}" ] || opts+=(--net)
  [ -z "${arm_archives:-}" ] || opts+=(--bind "$arm_archives:/var/cache/apt/archives")
  mkdir -p "$arm_cache/ccache"
  bash "$_arm_scripts/enter_root.sh" "${opts[@]}" -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 CCACHE_DIR=/ccache ${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH} \
    DEBIAN_FRONTEND=noninteractive "$@"
}
in_chroot() { _arm_enter 0 "$@"; }
emulated() { _arm_enter 1 "$@"; }

# Debian's name for an architecture and its GNU triplet and qemu's
arm_triplet() { case $1 in arm64) echo aarch64-linux-gnu ;; armhf) echo arm-linux-gnueabihf ;; esac; }
arm_qemu() { case $1 in arm64) echo qemu-aarch64-static ;; armhf) echo qemu-arm-static ;; esac; }

# arm_configure_tests ARCH DIR LAUNCHER: the test build of the tree in the
# chroot's DIR/src configured in DIR/build, cross-compiled for ARCH, its
# tests run under qemu-user (scripts/cross_arm.sh; tests/drivers/arm_rig.py
# builds driver_probe so when the test build is of another tree)
arm_configure_tests() {
  local a=$1 dir=$2 launcher=$3 t
  t=$(arm_triplet "$a")
  in_chroot cmake -S "$dir/src" -B "$dir/build" \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="${t%%-*}" \
    -DCMAKE_C_COMPILER="$t-gcc" -DCMAKE_CXX_COMPILER="$t-g++" \
    -DPKG_CONFIG_EXECUTABLE="/usr/bin/$t-pkg-config" \
    -DwxWidgets_CONFIG_EXECUTABLE="/usr/lib/$t/wx/config/gtk3-unicode-3.2" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="/bin/sh;$dir/src/tests/arm/emulator.sh;/usr/bin/$(arm_qemu "$a")" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DTOLVO_BUILD_TESTS=ON -DTOLVO_BUILD_BENCH=OFF -DTOLVO_WERROR=ON \
    -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"
}
