#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two ways into the ARM chroot (scripts/arm_chroot.sh) when the step in
# it cannot start: it must fail at once, with the reason, and not wait. Where
# the test command itself runs in a chroot, a process may not make a user
# namespace; unshare then says so and dies before the handshake that lets
# the namespace's child go on. Each case is bounded by timeout, whose exit
# 124 is a hang. Needs no chroot: the root is never reached.
# Usage: chroot_entry_test.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/checks.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-entry.XXXXXX")
trap 'rm -rf "$dir"' EXIT
# unshare as it fails where user namespaces are refused
mkdir "$dir/refused" "$dir/tmp"
cat >"$dir/refused/unshare" <<'SH'
#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
SH
chmod +x "$dir/refused/unshare"

# case: PATH first | way | what it must say
cases="
$dir/refused|in_chroot|unshare failed: Operation not permitted
$dir/refused|emulated|unshare failed: Operation not permitted
/nonexistent|emulated|$dir/caches/arm-bookworm/root
"
while IFS='|' read -r first way want; do
  [ -n "$way" ] || continue
  label="$way, ${first##*/} unshare"
  [ "$first" != /nonexistent ] || label="$way, the namespaces made, no root to enter"
  start=$SECONDS
  said=$(PATH="$first:$PATH" TOLVO_ARM_CACHES="$dir/caches" TMPDIR="$dir/tmp" timeout 60 \
    bash -c 'source "$0"; arm_use bookworm; "$1" true' "$root/scripts/arm_chroot.sh" "$way" 2>&1 </dev/null)
  code=$?
  check "$label: fails at once (exit $code in $((SECONDS - start)) s; 124 is a hang)" \
    bash -c '[ "$0" != 0 ] && [ "$0" != 124 ]' "$code"
  check "$label: says why (said: $(head -c 300 <<<"$said"))" grep -qF "$want" <<<"$said"
done <<<"$cases"
# A network of its own without ip would have its loopback down: refused
# at its entry, with the reason.
mkdir "$dir/noip"
for d in /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  for f in "$d"/*; do [ "${f##*/}" = ip ] || [ -e "$dir/noip/${f##*/}" ] || ln -s "$f" "$dir/noip/${f##*/}"; done
done
said=$(PATH="$dir/noip" TOLVO_ARM_CACHES="$dir/caches" TMPDIR="$dir/tmp" arm_private_net=1 timeout 60 \
  bash -c 'source "$0"; arm_use bookworm; in_chroot true' "$root/scripts/arm_chroot.sh" 2>&1 </dev/null)
code=$?
check "a network of its own, no ip: fails (exit $code) and says it needs ip (said: $(head -c 300 <<<"$said"))" \
  bash -c '[ "$0" = 1 ] && grep -q "needs ip" <<<"$1"' "$code" "$said"
left=$(ls "$dir/tmp")
check "no handshake FIFO left behind${left:+ (left: $left)}" test -z "$left"
echo "ARM chroot entry test: $passes passed, $failures failed"
[ "$failures" = 0 ]
