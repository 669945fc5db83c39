#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two ways into the ARM chroot (scripts/arm_chroot.sh) when the step in
# it cannot start: it must fail at once, with the reason, and not wait; and
# stopped on its way in, it must leave nothing in TMPDIR. Where
# the test command itself runs in a chroot, a process may not make a user
# namespace; unshare then says so and dies before the user ids are mapped,
# which the namespace's child waits for (scripts/enter_root.sh). Each case is bounded by timeout, whose exit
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
for way in in_chroot emulated; do
  said=$(PATH="$dir/noip" TOLVO_ARM_CACHES="$dir/caches" TMPDIR="$dir/tmp" arm_private_net=1 timeout 60 \
    bash -c 'source "$0"; arm_use bookworm; "$1" true' "$root/scripts/arm_chroot.sh" "$way" 2>&1 </dev/null)
  code=$?
  check "$way, a network of its own, no ip: fails (exit $code) and says it needs ip (said: $(head -c 300 <<<"$said"))" \
    bash -c '[ "$0" = 1 ] && grep -q "needs ip" <<<"$1"' "$code" "$said"
done
# Stopped while its namespaces are readied (an ip that hangs, here): a
# Ctrl-C (INT to the group, which a command in the background ignores), a
# TERM to the group, or one to the caller alone: the caller ends, and leaves
# neither a file in TMPDIR nor a process behind. (The caller as from a
# terminal: a command started in the background, as here, ignores INT.)
mkdir "$dir/hangs"
cat >"$dir/hangs/ip" <<SH
#!/bin/sh
# the session as this machine numbers it: /proc is still the machine's
awk '{ print \$6 }' /proc/self/stat >"\$TMPDIR/../ip-started"
exec sleep 300
SH
chmod +x "$dir/hangs/ip"
stops="emulated INT group
in_chroot INT group
emulated TERM group
in_chroot TERM caller
emulated HUP caller"
while read -r way sig whom; do
  label="$way, stopped while readied by $sig to the $whom"
  rm -rf "$dir/stop"; mkdir -p "$dir/stop/tmp"
  PATH="$dir/hangs:$PATH" TOLVO_ARM_CACHES="$dir/caches" TMPDIR="$dir/stop/tmp" arm_private_net=1 \
    setsid env --default-signal=INT bash -c 'source "$0"; arm_use bookworm; "$1" true' "$root/scripts/arm_chroot.sh" "$way" </dev/null >/dev/null 2>"$dir/stop/said" &
  caller=$!
  for _ in $(seq 600); do [ ! -s "$dir/stop/ip-started" ] || break; sleep 0.1; done
  session=$(tr -d ' ' <"$dir/stop/ip-started" 2>/dev/null)
  # (never our own: a stop of that would stop this test)
  check "$label: its ip ran, in a session of its own ($session)" \
    bash -c '[ "$0" -gt 1 ] 2>/dev/null && [ "$0" != "$(awk "{ print \$6 }" /proc/$$/stat)" ]' "$session"
  [ "$session" -gt 1 ] 2>/dev/null || continue
  if [ "$whom" = group ]; then kill -s "$sig" -- "-$session"; else kill -s "$sig" "$session"; fi
  # (a shell ended by the signal: 128 and its number)
  wait "$caller"
  code=$?
  check "$label: the caller ends by $sig (exit $code; said: $(head -c 300 "$dir/stop/said"))" \
    [ "$code" = $((128 + $(kill -l "$sig"))) ]
  for _ in $(seq 600); do pgrep -s "$session" >/dev/null || break; sleep 0.1; done
  running=$(pgrep -l -s "$session" | tr '\n' ' ')
  check "$label: nothing runs on${running:+ (still: $running)}" test -z "$running"
  [ -z "$running" ] || pkill -KILL -s "$session"
  left=$(ls "$dir/stop/tmp")
  check "$label: nothing left in TMPDIR${left:+ (left: $left)}" test -z "$left"
done <<<"$stops"
left=$(ls "$dir/tmp")
check "nothing left in TMPDIR by any case${left:+ (left: $left)}" test -z "$left"
echo "ARM chroot entry test: $passes passed, $failures failed"
[ "$failures" = 0 ]
