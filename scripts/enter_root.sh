#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The one way into an isolated root: the ARM chroots (scripts/arm_chroot.sh),
# the other releases' roots (scripts/release_root.sh) and the tests' sandbox
# (tests/support/sandbox.sh) all enter theirs here.
# Usage: enter_root.sh [OPTION]... -- COMMAND [ARG]...
#   --root DIR           COMMAND in DIR, in a pid namespace of its own with
#                        its /proc, a read-only /sys, a private /dev and an
#                        empty /tmp; without it, the tests' sandbox: this
#                        root, its processes and its /proc, only /dev private
#   --pivot              pivot_root into DIR, not chroot: a chroot's process
#                        may make no user namespace, and tests there make them
#   --overlay STATE      DIR stays as it is, this run's changes go to STATE
#   --userns             in a user namespace of its own, every id mapped as
#                        it is outside (files keep their owners)
#   --binfmt FILE        there, a binfmt_misc of its own with FILE's lines
#                        registered (the host's is never touched)
#   --net                in a network of its own with only its loopback up
#   --bind FROM:TO[:ro]  FROM bound at TO in the root, read-only with :ro (TO
#                        absolute, without "..", no link out of the root;
#                        no ':' in FROM or TO)
#   --run                a tmpfs on /run with /run/lock, as a booted machine
#   --limit SECONDS      COMMAND ended after SECONDS (TERM, 30 s later KILL)
#   --caller-ptys        (without --root) the caller's ptys, not an instance of
#                        its own: for a test that opened its ptys outside
# The private /dev has null, zero, full, random, urandom, tty (and fuse where
# the machine has it), a new devpts instance with its ptmx, /dev/shm and the
# descriptor links; no serial node, so a test may link one at any name and
# never sees the machine's console.
# A stop ends everything: all of it stays in the caller's process group
# (never a session or group of its own), so a TERM or KILL to that group
# reaches it; a root's processes live in a pid namespace whose init is
# killed when unshare goes (--kill-child), and unshare itself when its
# caller does (PR_SET_PDEATHSIG), so that a stop of the caller alone ends it
# too; the mounts are in a mount namespace of their own, never propagated to
# the host, and go with its last process.
set -euo pipefail
self=$(readlink -f "${BASH_SOURCE[0]}")
inside=
[ "${1:-}" != --inside ] || { inside=1; shift; }
args=("$@")
root= pivot= overlay= userns= net= run= limit= caller_ptys= binfmts=() binds=()
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=$2; shift 2 ;;
    --pivot) pivot=1; shift ;;
    --overlay) overlay=$2; shift 2 ;;
    --userns) userns=1; shift ;;
    --binfmt) binfmts+=("$2"); shift 2 ;;
    --net) net=1; shift ;;
    --bind) binds+=("$2"); shift 2 ;;
    --run) run=1; shift ;;
    --limit) limit=$2; shift 2 ;;
    --caller-ptys) caller_ptys=1; shift ;;
    --) shift; break ;;
    *) echo "enter_root.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: enter_root.sh [OPTION]... -- COMMAND [ARG]..." >&2; exit 2; }
fail() { echo "enter_root.sh: $*" >&2; exit 1; }
# A bind's target is made in the root, on the host's side of it: one that is
# not absolute, or climbs out by "..", would be made beside or above it.
for b in "${binds[@]}"; do
  IFS=: read -r from to how extra <<<"$b"
  [ -z "$extra" ] && [[ $how = "" || $how = ro ]] ||
    fail "--bind $b: a ':' in a bind's source or target is not supported"
  [ -n "$from" ] && [[ $to = /* ]] || fail "--bind $b: give FROM:TO, TO absolute in the root"
  [[ /$to/ != */../* ]] || fail "--bind $b: TO may hold no '..'"
done

if [ -z "$inside" ]; then
  ns=(--mount --propagation private)
  if [ -z "$root" ] && ! unshare --mount --propagation private true 2>/dev/null; then
    # In a chroot (as autopkgtest-virt-unshare makes one) the root is no mount
    # point and cannot be made private. That is safe only if no mount here is
    # shared with another namespace: then ours cannot show outside either.
    ! grep -q " shared:" /proc/self/mountinfo || fail "the mounts cannot be made private here, and some are shared"
    ns=(--mount --propagation unchanged)
  fi
  [ -z "$root" ] || ns+=(--pid --fork --kill-child)
  [ -z "$net" ] || ns+=(--net)
  if [ -n "$userns" ]; then
    ns=(--user "${ns[@]}")
    # Only from outside may every id be mapped (unshare's own maps go through
    # /etc/subuid): this shell's process, once it is unshare, gets them from
    # a helper, and its child inside waits for them. Should unshare fail, the
    # process ends, its namespace reads as nothing, and the helper goes too.
    me=$$
    (
      ours=$(readlink /proc/self/ns/user)
      while theirs=$(readlink "/proc/$me/ns/user" 2>/dev/null) && [ "$theirs" = "$ours" ]; do sleep 0.01; done
      [ -n "$theirs" ] || exit 0
      echo "0 0 4294967295" >"/proc/$me/uid_map" && echo "0 0 4294967295" >"/proc/$me/gid_map" ||
        echo "enter_root.sh: cannot map the user ids of its user namespace" >&2
    ) &
  fi
  # The sandbox runs its command in this very process; a root's init is
  # unshare's child, killed with it, and unshare killed with its caller.
  [ -n "$root" ] || exec unshare "${ns[@]}" bash "$self" --inside "${args[@]}"
  exec setpriv --pdeathsig KILL unshare "${ns[@]}" bash "$self" --inside "${args[@]}"
fi

if [ -n "$userns" ]; then
  # (the gid map is written last; a /proc file's size is always 0)
  for _ in $(seq 3000); do read -r _ </proc/self/gid_map && break; sleep 0.01; done
  read -r _ </proc/self/gid_map || fail "no user ids were mapped in its user namespace"
  if [ ${#binfmts[@]} -gt 0 ]; then
    mount -t binfmt_misc tolvo-binfmt /proc/sys/fs/binfmt_misc
    # (the F flag of qemu's lines opens the interpreter now, on the host: the
    # root needs no copy of it for binfmt)
    cat "${binfmts[@]}" | while read -r line; do
      [ -z "$line" ] || printf "%s" "$line" >/proc/sys/fs/binfmt_misc/register
    done
  fi
fi
if [ -n "$net" ]; then
  # With only the loopback address, the AI_ADDRCONFIG of getaddrinfo (which
  # ser2net uses) sees no IPv4 network and resolves not even 127.0.0.1; so
  # one address of the documentation range too, reachable from nowhere.
  # The machine's ip, before the root is entered: the root need not have it.
  command -v ip >/dev/null || fail "a network of its own needs ip (iproute2)"
  ip link set lo up
  ip address add 192.0.2.1/32 dev lo
fi

# private_dev DEV: a /dev of its own mounted on DEV, its nodes bound from /dev
private_dev() {
  local dev=$1 n i
  mount -t tmpfs -o mode=0755,size=1m tolvo-dev "$dev"
  for n in null zero full random urandom tty fuse; do
    [ -e "/dev/$n" ] || continue
    : >"$dev/$n"
    mount --bind "/dev/$n" "$dev/$n"
  done
  mkdir "$dev/pts" "$dev/shm"
  if [ -n "$caller_ptys" ]; then
    mount --rbind /dev/pts "$dev/pts"
  else
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 tolvo-pts "$dev/pts"
  fi
  ln -s pts/ptmx "$dev/ptmx"
  mount -t tmpfs -o mode=1777 tolvo-shm "$dev/shm"
  ln -s /proc/self/fd "$dev/fd"
  for i in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${i%%:*}" "$dev/${i#*:}"; done
}

if [ -z "$root" ]; then
  # made aside on /mnt (this namespace's alone, as everything here) while
  # the machine's /dev is still there to bind from, then moved over it
  private_dev /mnt
  mount --move /mnt /dev
  if grep -E " /dev(/[^ ]*)? .* (shared|master):" /proc/self/mountinfo >&2; then
    fail "the private /dev is shared with another namespace"
  fi
  exec "$@"
fi

[ -d "$root" ] || fail "no root at $root"
if [ -n "$overlay" ]; then
  mkdir -p "$overlay/upper" "$overlay/work" "$overlay/root"
  mount -t overlay tolvo-root -o "lowerdir=$root,upperdir=$overlay/upper,workdir=$overlay/work" "$overlay/root"
  new=$overlay/root
else
  # the root a mount of its own, as / is on a machine (a test makes its
  # mounts private, which needs / to be one)
  mount --bind "$root" "$root"
  new=$root
fi
# a /proc of its own process tree, so every process in it can be looked at
mount -t proc tolvo-proc "$new/proc"
if [ -n "$userns" ] && [ -z "$net" ]; then
  # sysfs is the network namespace's owner's to mount: here, the machine's
  mount --rbind /sys "$new/sys"
else
  mount -t sysfs -o ro tolvo-sys "$new/sys"
fi
private_dev "$new/dev"
mount -t tmpfs -o mode=1777 tolvo-tmp "$new/tmp"
if [ -n "$run" ]; then
  mount -t tmpfs -o mode=0755 tolvo-run "$new/run"
  # what a booted machine has there (systemd-tmpfiles makes it)
  mkdir -m 1777 "$new/run/lock"
fi
for b in "${binds[@]}"; do
  IFS=: read -r from to how <<<"$b"
  # A link in the root is followed as the host sees it: one planted there
  # (evil -> /) would have the target made, and bound, outside the root.
  top=$(realpath -e "$new")
  at=$(realpath -m "$new$to")
  [[ $at = "$top" || $at = "$top"/* ]] || fail "--bind $b: $to leads out of the root by a link"
  mkdir -p "$at"
  mount --bind "$from" "$at"
  [ "$how" != ro ] || mount -o remount,bind,ro "$at"
done
cmd=("$@")
[ -z "$limit" ] || cmd=(timeout --foreground -k 30 "$limit" "$@")
# Not exec: this shell stays the namespace's init, which reaps orphans and
# gets no signal it has no handler for (xvfb-run waits for one); when it
# ends, so does every process left in the namespace.
if [ -n "$pivot" ]; then
  cd "$new"
  # the old root lands on top of the new one, and goes
  pivot_root . .
  umount -l .
  cd /
  "${cmd[@]}"
else
  chroot "$new" "${cmd[@]}"
fi
