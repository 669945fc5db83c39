#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A stop of a root entered by scripts/enter_root.sh, through each of its
# callers: the ARM chroot's two ways in (in_chroot, emulated), the other
# release's (in_release_root, over an overlay) and the tests' sandbox. The
# test command stops a job by TERM or KILL to its process group: within 10 s
# no process of it is left, not even one that left the group for a session
# of its own (the roots' pid namespace ends it), its mount namespace is gone,
# and no mount of it shows on the host, neither while it runs nor after.
# The roots are a small one made here of the machine's own programs.
# Usage: enter_root_test.sh   (needs root)
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/support/checks.sh"
[ "$(id -u)" = 0 ] && unshare --mount --pid --fork true 2>/dev/null ||
  { echo "skipped: needs root and namespaces"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-enter.XXXXXX")
trap 'rm -rf --one-file-system "$dir"' EXIT

# mini_root DIR: the programs the way in and the cases run, with their
# libraries, in the machine's own layout
mini_root() {
  local r=$1 p f
  mkdir -p "$r"/{proc,sys,dev,tmp,run,etc,usr/bin}
  for f in bin sbin lib lib64; do
    [ ! -L "/$f" ] || { mkdir -p "$r/$(readlink "/$f")"; ln -s "$(readlink "/$f")" "$r/$f"; }
  done
  for p in bash env sleep setsid timeout umount; do
    p=$(command -v "$p")
    for f in "$p" $(ldd "$p" | grep -o '/[^ ]*'); do
      mkdir -p "$r$(dirname "$f")"
      cp -nL "$f" "$r$f"
    done
  done
}
mini_root "$dir/caches/arm-bookworm/root"
mini_root "$dir/release"
mkdir -p "$dir/state"

# its mounts as the host sees them
mounts() { findmnt -rn -o TARGET | grep -F "$dir" | tr '\n' ' '; }
# the processes in mount namespace $1: of those given as $2 (a namespace's
# number goes to a new one once it is gone), or all
in_ns() {
  local p
  [ "$1" != none ] || return 0
  for p in ${2:-/proc/[0-9]*}; do
    p=/proc/${p#/proc/}
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" != "$1" ] || echo "${p#/proc/}"
  done | tr '\n' ' '
}

# case: the caller | what runs in it, a sleep and one in a session of its own
# (N is the case's number, which names its sleeps)
arm='source "$0/scripts/arm_chroot.sh"; arm_use bookworm; '
cases="
in_chroot|${arm}in_chroot bash -c 'setsid sleep 1N1 & exec sleep 1N2'
emulated|${arm}emulated bash -c 'setsid sleep 1N1 & exec sleep 1N2'
in_release_root|source \"\$0/scripts/release_root.sh\"; in_release_root $dir/release $dir/state -- bash -c 'setsid sleep 1N1 & exec sleep 1N2'
sandbox|bash \"\$0/tests/support/sandbox.sh\" bash -c 'sleep 1N1 & exec sleep 1N2'
"
# Where this runs in a chroot (the ARM tests run there), the kernel refuses
# a user namespace; and without qemu-user (the other release's root) there
# are no binfmt lines to register: the emulated way in cannot be tried.
userns=1
unshare --user true 2>/dev/null || userns=
[ -f /usr/lib/binfmt.d/qemu-aarch64.conf ] && [ -f /usr/lib/binfmt.d/qemu-arm.conf ] || userns=
n=0
while IFS='|' read -r way run; do
  [ -n "$way" ] || continue
  if [ "$way" = emulated ] && [ -z "$userns" ]; then
    echo "skipped: emulated (no user namespace can be made here, or no qemu-user)"
    continue
  fi
  for sig in TERM KILL; do
    n=$((n + 1))
    label="$way, $sig to its group"
    TOLVO_ARM_CACHES="$dir/caches" setsid bash -c "${run//N/$n}" "$top" </dev/null >"$dir/said" 2>&1 &
    group=$!
    sleeps=
    for _ in $(seq 300); do
      sleeps=$(pgrep -x -f "sleep 1${n}[12]" | tr '\n' ' ')
      [ "$(wc -w <<<"$sleeps")" != 2 ] || break
      sleep 0.1
    done
    check "$label: both its sleeps run (pids: $sleeps; said: $(head -c 300 "$dir/said"))" [ "$(wc -w <<<"$sleeps")" = 2 ]
    ns=$(readlink "/proc/${sleeps%% *}/ns/mnt") || ns=none
    while_running=$(mounts)
    check "$label: while it runs, none of its mounts on the host${while_running:+ (there: $while_running)}" test -z "$while_running"
    inside=$(in_ns "$ns")
    kill -s "$sig" -- "-$group"
    for _ in $(seq 100); do
      [ -n "$(pgrep -f "sleep 1${n}[12]")" ] || [ -n "$(in_ns "$ns" "$inside")" ] || break
      sleep 0.1
    done
    left=$(pgrep -af "sleep 1${n}[12]" | tr '\n' ' ')
    check "$label: within 10 s no process of it is left${left:+ (left: $left)}" test -z "$left"
    left=$(in_ns "$ns" "$inside")
    check "$label: and its mount namespace is gone${left:+ (still in it: $left)}" test -z "$left"
    left=$(mounts)
    check "$label: no mount of it on the host${left:+ (left: $left)}" test -z "$left"
    { wait "$group"; } 2>/dev/null
    # what a failed case left (this test's own sleeps, by their pids)
    left=$(pgrep -x -f "sleep 1${n}[12]" | tr '\n' ' ')
    [ -z "$left" ] || kill -KILL $left
  done
done <<<"$cases"

# A bind's target is made inside the root or refused: never by a link
# planted in the root, a "..", or a relative target outside it. Each case: a
# target, the host path that must not be made, and what the refusal says.
r=$dir/release
mkdir -p "$dir/outside" "$dir/src" "$dir/src:colon" "$r/usr/in"
ln -s "$dir/outside" "$r/evil"
ln -s usr "$r/within"
while IFS='|' read -r label bind made says; do
  [ -n "$label" ] || continue
  said=$(bash "$top/scripts/enter_root.sh" --root "$r" --bind "$bind" -- bash -c 'echo entered' 2>&1)
  check "bind $label: refused (said: $said)" test "${said/entered/}" = "$said"
  check "bind $label: says why (said: $said)" grep -q -- "$says" <<<"$said"
  check "bind $label: $made not made" test ! -e "$made"
done <<EOF
by a link out|$dir/src:/evil/made|$dir/outside/made|leads out of the root
by ..|$dir/src:/../made-dotdot|$dir/made-dotdot|no '..'
relative|$dir/src:made-relative|${r}made-relative|absolute
a ':' in the source|$dir/src:colon:/colon|${r}colon|not supported
EOF
said=$(bash "$top/scripts/enter_root.sh" --root "$r" --bind "$dir/src:/within/in/x:ro" -- bash -c 'test -d /usr/in/x && echo entered' 2>&1)
check "bind through a link within the root: bound (said: $said)" test "$said" = entered

echo "enter_root test: $passes passed, $failures failed"
[ "$failures" = 0 ]
