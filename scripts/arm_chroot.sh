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
# Both get a private mount namespace with a /dev of their own (no serial
# nodes: a test there may link one at any name), a private pty instance and
# an empty /tmp, and the release's compiler cache at /ccache (CCACHE_DIR);
# nothing is left mounted on the host afterwards. With arm_private_net=1,
# also a network namespace of their own with only its loopback up, for
# tests that run beside others: their ports and X displays are their own.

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
source "$_arm_scripts/apart.sh"
arm_releases() {
  local r
  for r in ${TOLVO_RELEASES:-${releases[*]}}; do
    release_number "$r" >/dev/null || return 1
    echo "$r"
  done
}

# qemu's own binfmt lines; the F flag opens the interpreter now, on the host,
# so the chroot needs no copy of it for binfmt (it has one for CMake).
_arm_binfmt() {
  local arch
  for arch in aarch64 arm; do
    cat "/usr/lib/binfmt.d/qemu-$arch.conf"
  done
}

_arm_enter() {  # _arm_enter EMULATED COMMAND...
  local emulated=$1; shift
  # --kill-child: unshare stopped, all in the namespaces ends with it
  local ns=(--mount --pid --fork --kill-child --propagation private) fifo= pid code=0 net=${arm_private_net:-}
  local apart_pid= apart_signal= apart_got= apart_saved=
  [ -z "$net" ] || ns=(--net "${ns[@]}")
  # from here on, before the FIFO is made: a stop meanwhile leaves none
  apart_begin
  mkdir -p "$arm_cache/ccache"
  if [ "$emulated" = 1 ]; then
    # Every user id as it is outside, so files keep their owners and a test
    # may chown to another user; the child waits until the map is written.
    ns=(--user "${ns[@]}")
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/tolvo-userns.XXXXXX")
    mkfifo "$fifo"
  fi
  unshare "${ns[@]}" bash -c '
    set -euo pipefail
    root=$1 emulated=$2 binfmt=$3 fifo=$4 dev=$5 net=$6 ccache=$7; shift 7
    if [ -n "$fifo" ]; then
      read -r _ <"$fifo"
      # its name gone now the ids are ours: a run stopped later leaves nothing
      # in TMPDIR (where this may not remove it, the caller does, at the end)
      rm -f "$fifo" 2>/dev/null || :
      mount -t binfmt_misc tolvo-binfmt /proc/sys/fs/binfmt_misc
      while read -r line; do
        [ -n "$line" ] && printf "%s" "$line" >/proc/sys/fs/binfmt_misc/register
      done <<<"$binfmt"
    fi
    # the host'"'"'s ip: the chroot need not have it
    [ -z "$net" ] || bash "$net"
    # the root a mount of its own, as / is on a machine (a test makes its
    # mounts private, which needs / to be one)
    mount --bind "$root" "$root"
    # a /proc of our own process tree, so every process in it can be looked at
    mount -t proc tolvo-proc "$root/proc"
    mount --rbind /sys "$root/sys"
    bash "$dev" "$root"
    mount -t tmpfs -o mode=1777 tolvo-tmp "$root/tmp"
    mkdir -p "$root/ccache"
    mount --bind "$ccache" "$root/ccache"
    # not exec: this shell stays the namespace'"'"'s init, which reaps orphans and
    # gets no signal it has no handler for (xvfb-run waits for one)
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 CCACHE_DIR=/ccache \
      ${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH} DEBIAN_FRONTEND=noninteractive "$@"
  ' arm-chroot "$(arm_root)" "$emulated" "$(_arm_binfmt)" "$fifo" "$_arm_scripts/private_dev.sh" "${net:+$_arm_scripts/private_net.sh}" "$arm_cache/ccache" "$@" &
  pid=$!
  # (unshare blocks INT and TERM while its child runs; killed, it has
  # --kill-child end all in the namespaces)
  apart_started "$pid" KILL
  if [ -n "$fifo" ]; then
    # Until the child is in its namespace, or gone: when unshare fails (no
    # user namespaces inside a chroot, say) the child dies, and a zombie's
    # namespace reads as nothing.
    local ours theirs hold
    ours=$(readlink /proc/self/ns/user)
    while theirs=$(readlink "/proc/$pid/ns/user" 2>/dev/null) && [ "$theirs" = "$ours" ]; do
      sleep 0.01
    done
    # Opened for reading and writing, the FIFO never blocks us; what we write
    # waits there for the child, and a child that died leaves it unread.
    exec {hold}<>"$fifo"
    if [ -n "$theirs" ] && echo "0 0 4294967295" 2>/dev/null >"/proc/$pid/uid_map" &&
       echo "0 0 4294967295" 2>/dev/null >"/proc/$pid/gid_map"; then
      echo go >&"$hold"
    elif kill -0 "$pid" 2>/dev/null && [ -n "$theirs" ]; then
      echo "arm_chroot.sh: cannot map the user ids of the private user namespace" >&2
      kill "$pid" 2>/dev/null
    fi
  fi
  apart_wait || code=$?
  if [ -n "$fifo" ]; then
    exec {hold}>&-
    rm -f "$fifo"
  fi
  apart_raise
  return "$code"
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
