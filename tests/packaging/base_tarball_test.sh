#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/base_tarball.sh without the network: the release's apt archive
# cache is worked in by one apt at a time (base_apt), the next one waiting,
# not failing as apt does on another's lock; a command's code passed
# through; a cache that cannot be locked told. And mmdebstrap's own process
# group (_base_own_group): its SIGHUP to that group leaves the run going,
# and a run stopped, even by KILL, ends what runs there.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/support/checks.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-base-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TOLVO_QA_CACHE=$work/cache
source "$top/scripts/base_tarball.sh"

# Two at once in one release's cache: each notes its start and end; the
# second starts only once the first has ended. Another release's does not
# wait for them.
busy() {  # busy NAME: a while in the cache, its start and end noted
  echo "start $1" >>"$work/order"
  sleep 1
  echo "end $1" >>"$work/order"
}
export -f busy
: >"$work/order"
base_apt test busy one >/dev/null &
first=$!
until grep -q "start one" "$work/order"; do sleep 0.05; done
said=$(base_apt test busy two)
code=$?
wait "$first"
check "a second in the same cache waits for the first, then runs (exit $code; said: $said)" \
  bash -c '[ "$0" = 0 ] && [ "$(tr "\n" " " <"$1")" = "start one end one start two end two " ]' "$code" "$work/order"
check "and says it waited" grep -q "waiting for another" <<<"$said"
: >"$work/order"
base_apt test busy one >/dev/null &
first=$!
until grep -q "start one" "$work/order"; do sleep 0.05; done
base_apt other busy two >/dev/null
wait "$first"
check "another release's cache does not wait (order: $(tr '\n' ' ' <"$work/order"))" \
  bash -c '[ "$(head -2 "$0" | tr "\n" " ")" = "start one start two " ]' "$work/order"

for want in 0 3 100; do
  base_apt test bash -c "exit $want" >/dev/null
  code=$?
  check "the command's exit $want passed through (got $code)" [ "$code" = "$want" ]
done

if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  # a read-only cache: the command never runs, and the lock is named
  mkdir -p "$TOLVO_QA_CACHE"
  said=$(unshare --mount --propagation private bash -c '
    mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && source "$2/scripts/base_tarball.sh" &&
    base_apt new echo ran; echo "code $?"' _ "$TOLVO_QA_CACHE" "$top" 2>&1)
  check "a read-only cache: fails without running the command (said: $said)" \
    bash -c '! grep -q "^code 0$" <<<"$0" && ! grep -qx ran <<<"$0"' "$said"
  check "a read-only cache: says which lock it could not take" grep -q "cannot take the lock .*archives-new.lock" <<<"$said"
else
  echo "skipped: a read-only cache (needs root and mount namespaces)"
fi

# mmdebstrap's way out when it cannot write the tarball: SIGHUP to its whole
# process group, which must not be the run's.
said=$(bash -c 'source "$1/scripts/base_tarball.sh"
  _base_own_group 60 bash -c "kill -HUP 0; sleep 5"; echo "went on, code $?"' _ "$top" 2>&1)
check "a command's SIGHUP to its process group leaves the run going, failed (said: $said)" \
  grep -q "went on, code [1-9]" <<<"$said"
# A run stopped, by TERM or by KILL, to it alone (its command's group is not
# its own): what it started there ends within 10 s, and the run goes no
# further.
for sig in TERM KILL; do
  bash -c 'source "$1/scripts/base_tarball.sh"; _base_own_group 60 sleep 377; echo "not stopped"' _ "$top" \
    >"$work/stopped.out" 2>&1 &
  run=$!
  until pgrep -f "^sleep 377$" >/dev/null; do sleep 0.05; done
  kill -s "$sig" "$run"
  wait "$run"
  code=$?
  check "a run stopped by $sig ends by it (exit $code)" [ "$code" = $((128 + $(kill -l "$sig"))) ]
  for _ in $(seq 100); do pgrep -f "^(timeout -k 5 60 )?sleep 377$" >/dev/null || break; sleep 0.1; done
  left=$(pgrep -f "^(timeout -k 5 60 )?sleep 377$" | tr '\n' ' ')
  check "a run stopped by $sig: what it started in a group of its own ends within 10 s${left:+ (left: pids $left)}" test -z "$left"
  # (by the pids seen: what a failed case left, this test's own)
  [ -z "$left" ] || kill -KILL $left
  check "a run stopped by $sig goes no further" bash -c '! grep -q "not stopped" "$0"' "$work/stopped.out"
done
echo "base tarball test: $passes passed, $failures failed"
[ "$failures" = 0 ]
