#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The network of its own of scripts/enter_root.sh --net: a test's server on
# 127.0.0.1 is found the way ser2net looks it up (IPv4 only, AI_ADDRCONFIG)
# and can be reached; without ip it fails and says why, not later as a
# refused connection, and so does the other release's way in
# (scripts/release_root.sh; the ARM chroot's: tests/arm/chroot_entry_test.sh).
# Where the loopback has the only addresses, getaddrinfo refuses that lookup
# (on Debian 12 and 13) yet grants it for any family: asked so, this would
# pass without the address enter_root.sh adds.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
enter=$top/scripts/enter_root.sh
unshare --net true 2>/dev/null || { echo "skipped: no network namespace can be made here"; exit 77; }
failures=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
# shellcheck disable=SC2016
lookup='
import socket
found = socket.getaddrinfo("127.0.0.1", 2000, socket.AF_INET, socket.SOCK_STREAM, 0, socket.AI_ADDRCONFIG)
s = socket.create_server(("127.0.0.1", 0))
c = socket.create_connection(s.getsockname(), timeout=5)
print(found[0][4][0], "reached")
'
said=$(unshare --net python3 -c "$lookup" 2>&1 | tail -1; bash "$enter" --net -- python3 -c "$lookup" 2>&1)
check "a new namespace as it is: 127.0.0.1 not found (so the test below can fail; said: $(head -1 <<<"$said"))" \
  bash -c '! grep -q "^127.0.0.1 reached" <<<"$(head -1 <<<"$0")"' "$said"
check "readied: 127.0.0.1 found as ser2net looks it up (IPv4, AI_ADDRCONFIG) and reached (said: $(tail -1 <<<"$said"))" \
  bash -c '[ "$(tail -1 <<<"$0")" = "127.0.0.1 reached" ]' "$said"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for d in /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  for f in "$d"/*; do [ "${f##*/}" = ip ] || [ -e "$dir/${f##*/}" ] || ln -s "$f" "$dir/${f##*/}"; done
done
# the way in itself, and the other release's, which readies the network
# before it mounts anything (the root here is never reached)
for way in enter_root.sh in_release_root; do
  case $way in
    enter_root.sh) said=$(PATH=$dir bash "$enter" --net -- true 2>&1) ;;
    in_release_root) said=$(PATH=$dir release_private_net=1 \
      bash -c 'source "$0"; in_release_root /nonexistent "" -- true' "$top/scripts/release_root.sh" 2>&1) ;;
  esac
  code=$?
  check "$way, no ip: fails (exit $code) and says it needs ip (said: $said)" \
    bash -c '[ "$0" = 1 ] && grep -q "needs ip" <<<"$1"' "$code" "$said"
done
echo "private network test: $failures failed"
[ "$failures" = 0 ]
