#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tolvo_serial_io and tolvo_serial_ports on network ports: Debian's ser2net
# on 127.0.0.1 in telnet(rfc2217) and raw tcp modes, serving a pty whose far
# end plays the module (far_end.py), configured as docs/network-ports.md
# shows. Every action and its bytes at the far end, the exit codes (0, 1, 3
# for a port held by another client, 4 for a server gone mid-run), a bad
# line of the configuration reported, and a port list that does not connect.
# Usage: network_cli_test.sh TOLVO_SERIAL_IO TOLVO_SERIAL_PORTS
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/support/checks.sh"
source "$root/tests/support/servers.sh"
source "$root/tests/support/ser2net.sh"
io=$1 ports=$2
command -v ser2net >/dev/null || { echo "SKIP: no ser2net (scripts/setup.sh installs it)"; exit 77; }

python3 "$here/far_end.py" "$work/module" "$work/log" --reply 453141320d >"$work/far.out" 2>&1 &
pids+=($!)
wait_until $limit grep -q '^ready' "$work/far.out" || { fail "the far end did not start"; exit 1; }
tty=$(readlink "$work/module")
telnet_port=$(free_port) raw_port=$(free_port) watch_port=$(free_port)
ser2net_config "$tty" "$telnet_port" "$raw_port" || { fail "no ser2net example in docs/network-ports.md"; exit 1; }
start_ser2net "$telnet_port" "$raw_port" || { fail "ser2net did not start: $(cat "$work/ser2net.out")"; exit 1; }
# A listener that notes every connection and never answers: the port list
# must make none, an open must give up on it.
python3 -c '
import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(4); held=[]
print("ready", flush=True)
while True:
    c,_=s.accept(); open(sys.argv[2],"a").write("connected\n"); held.append(c)
' "$watch_port" "$work/watched" >"$work/watch.out" 2>&1 &
pids+=($!)
wait_until $limit grep -q ready "$work/watch.out"

export XDG_CONFIG_HOME=$work/config TOLVO_NETWORK_PORTS_ROOT=$work/none
mkdir -p "$XDG_CONFIG_HOME/tolvo-serial-sample"
cat >"$XDG_CONFIG_HOME/tolvo-serial-sample/network-ports" <<CONF
# COM  URL                                settings
100    rfc2217://127.0.0.1:$telnet_port
101    tcp://127.0.0.1:$raw_port
102    rfc2217://127.0.0.1:$watch_port      connect-timeout=300
103    rfc2217://127.0.0.1                # no port: reported, ignored
101    tcp://127.0.0.1:$raw_port          # again: reported, and it stands
104    rfc2217://127.0.0.1:$watch_port      connect-timeout=60000
105    rfc2217://127.0.0.1:$watch_port      connect-timeout=3000
CONF

run() {
  wait_until $limit device_free || fail "ser2net still had its device $limit s after the last client"
  run_now "$@"
}
# The same, at once: for a client meant to meet the port held.
run_now() {
  local guard=()
  [ "${*: -1}" != --timeout-guard ] || { guard=(timeout 30); set -- "${@:1:$#-1}"; }
  "${guard[@]}" "$io" "$@" >"$work/out" 2>"$work/err"
  code=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}

echo "--- the port list names the network ports and connects to none"
"$ports" >"$work/list" 2>"$work/list.err"
check "COM 100: its URL and rfc2217" grep -qE "^100 +rfc2217://127.0.0.1:$telnet_port +network port, rfc2217 " "$work/list"
check "COM 101: raw TCP, the line the server's" grep -qE "^101 +tcp://127.0.0.1:$raw_port +network port, raw TCP \(line settings are the server's\)" "$work/list"
check "the bad line reported with its file and number" grep -q "network-ports:5: no :PORT after the host" "$work/list.err"
check "a COM number twice reported at its line, as a line that stands" \
  grep -qx ".*network-ports:6: COM 101 again, after line 3; this line takes its place" "$work/list.err"
check "no connection made" test ! -e "$work/watched"

for mode in 100:rfc2217 101:raw; do
  com=${mode%%:*} name=${mode#*:}
  echo "--- COM $com ($name): every action"
  : >"$work/log"
  run "$com" send-byte 0xA5 --input send-bit 5 read
  check "$name: exit 0, the reply printed, the bad line told" said 0 '^E1A2' 'network-ports:5: no :PORT after the host'

  check "$name: the far end got the frames and the request" log_is 494a450d4942400d490d
  if [ "$name" = rfc2217 ]; then
    check "rfc2217: DTR and RTS, which a pty cannot confirm, named" grep -q 'did not confirm: DTR, RTS' "$work/err"
  else
    check "raw: no settings to confirm" bash -c "! grep -q 'did not confirm' '$work/err'"
  fi
  : >"$work/log"
  # A write-only action, the connection held until the far end has the
  # frame: ser2net lets the device go with a TCIOFLUSH that on a pty (whose
  # output queue it cannot see) drops bytes the kernel has not yet handed to
  # the far end, and a run that ended at once lost its frame on a loaded
  # machine though our part was done.
  wait_until $limit device_free
  rm -f "$work/in" && mkfifo "$work/in"
  "$io" --json "$com" - <"$work/in" >"$work/out" 2>"$work/err" &
  io_pid=$!
  pids+=($io_pid)
  exec {feed}>"$work/in"
  # (in a subshell: a program already gone would end this shell by SIGPIPE)
  ( echo "send-byte 255" >&$feed ) 2>/dev/null
  check "$name: the far end got O FF as text" log_is 4f4f4f0d
  exec {feed}>&-
  wait "$io_pid"
  code=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
  check "$name: --json" said 0 '"com":'"$com" ''
  # A reply's CR ends the read long before its wait would (a hang is cut at 30 s).
  run "$com" read --until-cr --wait 60000 --timeout-guard
  check "$name: read --until-cr returns at the reply's CR" said 0 '^E1A2' ''
done

echo "--- held by another client"
# Another client, a real one: tolvo_serial_io waiting long for a reply; it
# has the port once its request reached the module.
: >"$work/log"
wait_until $limit device_free
"$io" 100 read --wait 60000 >/dev/null 2>&1 &
holder=$!
pids+=($holder)
wait_until $limit grep -q $'I\r' "$work/log" || fail "the first client did not get the port"
run_now 100 read
check "a second client: exit 3, held by another client named" \
  said 3 '^$' "cannot open COM 100 \\(rfc2217://127.0.0.1:$telnet_port\\): held by another client of 127.0.0.1:$telnet_port"
check "ser2net's banner is no reply" test -z "$out"
kill "$holder"; wait "$holder" 2>/dev/null

echo "--- nothing there, and a server gone mid-run"
run 102 read
check "a server that never answers: exit 3 within the time-out" said 3 '^$' 'no answer'
# An end signal during such an open ends the run at once, by that signal,
# not after the minute the open would have waited for the server. (Not
# INT: bash starts a job in the background with INT ignored, and a signal
# the caller ignores stays ignored.)
connections() { [ -e "$work/watched" ] && wc -l <"$work/watched" || echo 0; }
for signal in TERM HUP; do
  before=$(connections)
  "$io" 104 send-byte 1 >"$work/out" 2>"$work/err" &
  slow=$!
  wait_until $limit eval '[ "$(connections)" -gt "$before" ]' || fail "$signal: the open never reached the server"
  kill -"$signal" "$slow"
  wait_until 30 eval '! kill -0 "$slow" 2>/dev/null'
  ended=$?
  kill -KILL "$slow" 2>/dev/null
  wait "$slow"; code=$?
  check "SIG$signal during a network open: ended at once by it" test "$ended" = 0 -a "$code" = $((128 + $(kill -l "$signal")))
done
# A signal the caller ignores (nohup, a script's background job) stays
# ignored during the open too: the open runs on to its own time-out.
before=$(connections)
# It cannot end before its time-out, which starts after the launch.
started=$(date +%s%N)
(trap '' HUP INT; exec "$io" 105 send-byte 1 >"$work/out" 2>"$work/err") &
slow=$!
wait_until $limit eval '[ "$(connections)" -gt "$before" ]' || fail "ignored: the open never reached the server"
kill -HUP "$slow"; kill -INT "$slow"
wait "$slow"; code=$? out=$(cat "$work/out") err=$(cat "$work/err")
ran_ms=$((($(date +%s%N) - started) / 1000000))
check "ignored HUP and INT during a network open: it ends by its own time-out" said 3 '' 'within 3000 ms'
check "ignored HUP and INT: the open ran its 3000 ms (it ran $ran_ms ms)" test "$ran_ms" -ge 3000
kill "$ser2net_pid"; wait "$ser2net_pid" 2>/dev/null
run 100 read
check "ser2net gone: exit 3, connection refused" said 3 '^$' 'refused'
start_ser2net "$telnet_port" "$raw_port" || fail "ser2net did not start again"
# The server goes while a read waits: the wait ends then, not at its end.
# (the log emptied first: a killer that met the last run's bytes there
# killed ser2net before the client came)
: >"$work/log"
( wait_until $limit eval '[ $(stat -c %s "$work/log") -ge 2 ]' && kill "$ser2net_pid" ) &
killer=$!
run 100 read --wait 60000 --timeout-guard
check "ser2net killed during a read's wait: exit 4 at once" said 4 '' 'went away'
wait "$killer"; wait "$ser2net_pid" 2>/dev/null
start_ser2net "$telnet_port" "$raw_port" || fail "ser2net did not start again"
# The server goes between the actions: the read after it gets nothing, the write fails.
( wait_until $limit eval '[ $(stat -c %s "$work/log") -ge 4 ]' && kill "$ser2net_pid" ) &
killer=$!
: >"$work/log"
run 100 send-bit 1 read --wait 500 send-bit 2
# Killed during the read's wait or before its request: either way the run ends
# there with exit 4, and the last frame is not written.
check "ser2net killed mid-run: exit 4, the last frame not written" said 4 '' 'went away|only 0 of 2 bytes written'
wait "$killer"

echo "--- a TLS file name in a failure reaches the terminal made safe"
mkdir -p "$work/tls-config/tolvo-serial-sample"
printf '104 rfc2217+tls://127.0.0.1:%s ca=/nonexistent/\xc2\x9b2J\x9b2J.pem\n' "$watch_port" \
  >"$work/tls-config/tolvo-serial-sample/network-ports"
XDG_CONFIG_HOME=$work/tls-config run 104 read
check "exit 3, the CA file named" said 3 '^$' 'the CA file /nonexistent/'
check "no CSI byte (0x9b) on stderr" bash -c "! LC_ALL=C grep -q \$'\\x9b' '$work/err'"

echo "--- a TLS server that refuses us for want of a client certificate"
# OpenSSL's own test server asking for one (TLS 1.3: its alert comes after
# our side of the handshake is done, where it once read as a port held);
# -rev reads nothing of its standard input, whose end has it send another alert.
tls=$work/tls && mkdir -p "$tls" && tls_port=$(free_port)
( cd "$tls" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca &&
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
  printf 'subjectAltName=IP:127.0.0.1\n' >san.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext
) >/dev/null 2>&1 || fail "openssl could not make the test's certificates"
openssl s_server -accept "127.0.0.1:$tls_port" -cert "$tls/server.pem" -key "$tls/server.key" -CAfile "$tls/ca.pem" \
  -Verify 1 -tls1_3 -naccept 1 -rev >"$work/s_server.out" 2>&1 </dev/null &
pids+=($!)
wait_until $limit listening "$tls_port" || fail "openssl s_server did not start: $(cat "$work/s_server.out")"
mkdir -p "$work/tls-config2/tolvo-serial-sample"
echo "105 rfc2217+tls://127.0.0.1:$tls_port ca=$tls/ca.pem connect-timeout=20000" \
  >"$work/tls-config2/tolvo-serial-sample/network-ports"
XDG_CONFIG_HOME=$work/tls-config2 run_now --json 105 read
check "exit 3, reason tls refused, not held" said 3 '"reason":"tls refused"' \
  'the TLS server refused us with its alert "certificate required" \(our client certificate: none configured\)'

echo "--- TLS: a close sends close_notify; a handshake never answered names no version"
# A server that tells how the client ended the connection: with close_notify,
# or by closing the socket alone (Python's ssl, with ragged ends not hidden).
notify_port=$(free_port)
python3 -c '
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[2], sys.argv[3])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("ready", flush=True)
c = ctx.wrap_socket(s.accept()[0], server_side=True, suppress_ragged_eofs=False)
try:
    while c.recv(4096): pass
    print("close_notify", flush=True)
except (ssl.SSLError, OSError) as e:
    print("ended without close_notify:", e, flush=True)
' "$notify_port" "$tls/server.pem" "$tls/server.key" >"$work/notify.out" 2>&1 &
pids+=($!)
wait_until $limit grep -q ready "$work/notify.out" || fail "the TLS server did not start: $(cat "$work/notify.out")"
mkdir -p "$work/tls-config3/tolvo-serial-sample"
cat >"$work/tls-config3/tolvo-serial-sample/network-ports" <<CONF
106 tcp+tls://127.0.0.1:$notify_port ca=$tls/ca.pem
107 tcp+tls://127.0.0.1:$watch_port ca=$tls/ca.pem connect-timeout=300
CONF
XDG_CONFIG_HOME=$work/tls-config3 run_now 106 send-byte 1
check "tcp+tls: the byte sent" said 0 '' ''
wait_until $limit grep -qv ready "$work/notify.out"
check "tcp+tls: the close sent close_notify" grep -qx close_notify "$work/notify.out"
XDG_CONFIG_HOME=$work/tls-config3 TOLVO_SERIAL_TRACE=$work/silent-tls.trace run_now 107 read
check "a TLS server that never answers: exit 3" said 3 '' 'TLS handshake did not finish'
check "its trace names no version nobody agreed" grep -q '^.*net tls COM 107: no version -> ' "$work/silent-tls.trace"

echo "network cli: $passes passed, $failures failed"
[ "$failures" = 0 ]
