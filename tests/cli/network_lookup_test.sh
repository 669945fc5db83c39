#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How tolvo_serial_io finds a network port's host, each case in namespaces
# of its own (user, mount, network), so that neither this machine's network
# nor its resolver plays a part: a literal address is used as it stands on
# a host whose only network is of the other family (AI_ADDRCONFIG, which
# does not count the loopback, would refuse it), and a resolver that never
# answers ends the open within connect-timeout, not after its own time-out.
# Usage: network_lookup_test.sh TOLVO_SERIAL_IO
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
io=$1
private=(unshare --user --map-root-user --mount --net)
"${private[@]}" true 2>/dev/null || { echo "SKIP: no private namespaces can be made here"; exit 77; }

wait_until() {  # wait_until LIMIT COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.02; done
}

# One case, inside its namespaces: CASE WORK.
if [ "${2:-}" = --inside ]; then
  case=$3 work=$4
  ip link set lo up || exit 1
  export XDG_CONFIG_HOME=$work/config TOLVO_NETWORK_PORTS_ROOT=$work/none
  mkdir -p "$XDG_CONFIG_HOME/tolvo-serial-sample"
  conf=$XDG_CONFIG_HOME/tolvo-serial-sample/network-ports
  listen() {  # listen ADDRESS: a raw TCP server that keeps what it gets in $work/got
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.bind((sys.argv[1], 0)); s.listen(1)
open(sys.argv[2] + ".port", "w").write(str(s.getsockname()[1]))
c, _ = s.accept(); got = b""
while True:
    b = c.recv(256)
    if not b: break
    got += b
open(sys.argv[2], "wb").write(got)
' "$1" "$work/got" &
    server=$!
    wait_until 20 test -s "$work/got.port" || exit 1
    port=$(cat "$work/got.port")
  }
  case $case in
    v6-literal|v4-literal)
      # The only address of the other family is not the loopback's.
      if [ "$case" = v6-literal ]; then other=10.9.9.9/32 addr=::1 url_host='[::1]'
      else other=fd00::9/128 addr=127.0.0.1 url_host=127.0.0.1; fi
      ip addr add "$other" dev lo || exit 1
      listen "$addr"
      echo "100 tcp://$url_host:$port greeting-wait=0" >"$conf"
      timeout 20 "$io" 100 send-byte 0x41 >"$work/out" 2>"$work/err"
      echo "exit $?"
      wait_until 20 test -e "$work/got" && echo "server got $(od -An -tx1 "$work/got" | tr -d ' \n')"
      # (one the client never reached would hold this case's output open)
      kill "$server" 2>/dev/null
      ;;
    silent-resolver)
      # The resolver's own configuration, pointing at a server that never answers.
      printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$work/resolv.conf"
      printf 'hosts: files dns\n' >"$work/nsswitch.conf"
      printf '127.0.0.1 localhost\n' >"$work/hosts"
      for f in resolv.conf nsswitch.conf hosts; do mount --bind "$work/$f" "/etc/$f" || exit 1; done
      python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").write("ready")
while True: s.recv(512)
' "$work/dns.ready" &
      dns=$!
      wait_until 20 test -s "$work/dns.ready" || exit 1
      echo "100 rfc2217://lab-module.example:2001 connect-timeout=300" >"$conf"
      timeout 20 "$io" 100 read >"$work/out" 2>"$work/err"
      echo "exit $?"
      kill "$dns"
      ;;
  esac
  echo "stderr $(tr '\n' ' ' <"$work/err")"
  exit 0
fi

source "$root/tests/support/checks.sh"
run_case() {  # run_case CASE: its report in $said
  local work; work=$(mktemp -d)
  said=$("${private[@]}" bash "$0" "$io" --inside "$1" "$work" 2>&1)
  rm -rf "$work"
}
has() { grep -qF -- "$1" <<<"$said" || { echo "    said: $said"; return 1; }; }

for c in v6-literal v4-literal; do
  run_case "$c"
  check "$c: the open and the write succeed (exit 0)" has "exit 0"
  check "$c: the server got the frame (O D A CR)" has "server got 4f44410d"
done
run_case silent-resolver
# Its own time-out (30 s here) would have the guard end it at 20 s: exit 124.
check "a silent resolver: exit 3 within connect-timeout" has "exit 3"
check "a silent resolver: named, with the time-out" has "no address for the host: the resolver gave no answer within 300 ms"

echo "network lookup: $passes passed, $failures failed"
[ "$failures" = 0 ]
