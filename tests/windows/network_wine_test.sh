#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows program's network ports under Wine: Debian's ser2net on
# 127.0.0.1 in telnet(rfc2217) and raw tcp modes, serving a pty whose far
# end plays the module (tests/cli/far_end.py), configured in the Wine
# prefix's own %ProgramData% and %APPDATA% (a fresh prefix of the test's:
# never the user's). Every CLI action on both, the exit codes (3 for a port
# held by another client or no server, 4 for a server gone mid-run), the
# user's file winning over the machine's, a CRLF file, the configured COM
# number winning over Wine's COM port of that number, and the dialog's
# Verbinden and Lesen with a stale reply never shown, the window alive
# during an open, and TLS through ser2net's ssl accepter: the right CA
# connects, another CA's is refused with its reason; and hostile servers
# (a refused COM port option, a banner and close, an option loop, a flood);
# the trace (--trace) of a run and of a hostile server's words, escaped.
# Usage: network_wine_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/wine_env.sh" "$@"
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd) root=$(cd "$(dirname "$0")/../.." && pwd)
io=$build/cli/tolvo_serial_io.exe app=$build/app/tolvo_serial_sample.exe probe=$build/tests/windows/win_probe.exe
source "$root/tests/support/ser2net.sh"
source "$root/tests/support/trace_checks.sh"
command -v ser2net >/dev/null || { echo "SKIP: no ser2net (scripts/setup.sh installs it)"; exit 77; }
limit=120

wine wineboot -i >/dev/null 2>&1 || { fail "wineboot"; exit 1; }
wineserver -w
# The prefix's own folders, as Windows programs find them.
win_folder() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
machine=$(win_folder ProgramData) user=$(win_folder APPDATA)
case "$machine:$user" in
  "$WINEPREFIX"/*:"$WINEPREFIX"/*) ;;
  *) fail "the prefix's ProgramData and APPDATA are not inside the test's prefix ($machine, $user)"; exit 1 ;;
esac
mkdir -p "$machine/tolvo-serial-sample" "$user/tolvo-serial-sample"

python3 "$root/tests/cli/far_end.py" "$work/module" "$work/log" --reply 453141320d --preload 73746c650d \
  >"$work/far.out" 2>&1 &
pids+=($!)
wait_until $limit grep -q '^ready' "$work/far.out" || { fail "the far end did not start"; exit 1; }
tty=$(readlink "$work/module")
telnet_port=$(free_port) raw_port=$(free_port) silent_port=$(free_port) tls_port=$(free_port)
# Two CAs, and a server certificate of the first for 127.0.0.1.
pki=$work/pki && mkdir -p "$pki"
( cd "$pki" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca &&
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >san.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext
) >"$work/openssl.log" 2>&1 || { fail "openssl could not make the test's certificates"; exit 1; }
win() { echo "Z:$1" | tr / '\\'; }
ser2net_config "$tty" "$telnet_port" "$raw_port" || { fail "no ser2net example in docs/network-ports.md"; exit 1; }
printf '\nconnection: &module-tls\n  accepter: telnet(rfc2217),ssl(key=%s,cert=%s),tcp,127.0.0.1,%s\n  connector: serialdev,%s,9600n81,local\n  options:\n    max-connections: 1\n    chardelay: false\n' \
  "$pki/server.key" "$pki/server.pem" "$tls_port" "$tty" >>"$work/ser2net.yaml"
start_ser2net "$telnet_port" "$raw_port" "$tls_port" || { fail "ser2net did not start: $(cat "$work/ser2net.out")"; exit 1; }
# A listener that accepts and never answers.
python3 -c '
import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(4); held=[]
print("ready", flush=True)
while True:
    c,_=s.accept(); held.append(c)
' "$silent_port" >"$work/silent.out" 2>&1 &
pids+=($!)
wait_until $limit grep -q ready "$work/silent.out"

# Wine's own COM1, a pty nobody answers on: the configuration's COM 1 must win.
socat pty,rawer,link="$work/com1" pty,rawer,link="$work/com1far" & pids+=($!)
wait_until $limit test -e "$work/com1" -a -e "$work/com1far" || { fail "socat made no ptys"; exit 1; }
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n"COM1"="%s"\n' "$(readlink -f "$work/com1")" \
  >"$work/ports.reg"
wine reg import "Z:$work/ports.reg" >/dev/null 2>&1 || { fail "registry entry for COM1"; exit 1; }
wineserver -w
exec 4<>"$work/com1far"

# The machine's file names COM 7 wrongly (the user's takes its place) and
# COM 9; the user's, with CRLF line ends, COM 1, 7 and 8.
printf '7 tcp://127.0.0.1:%s\n9 rfc2217://127.0.0.1:%s connect-timeout=300\n10 rfc2217://127.0.0.1:%s connect-timeout=60000\n' \
  "$silent_port" "$silent_port" "$silent_port" >"$machine/tolvo-serial-sample/network-ports"
printf '# COM URL\r\n1 rfc2217://127.0.0.1:%s\r\n7 rfc2217://127.0.0.1:%s\r\n8 tcp://127.0.0.1:%s\r\n' \
  "$telnet_port" "$telnet_port" "$raw_port" >"$user/tolvo-serial-sample/network-ports"
printf '11 rfc2217+tls://127.0.0.1:%s ca=%s\r\n12 rfc2217+tls://127.0.0.1:%s ca=%s\r\n' \
  "$tls_port" "$(win "$pki/ca.pem")" "$tls_port" "$(win "$pki/other.pem")" >>"$user/tolvo-serial-sample/network-ports"

run_now() {
  wine "$io" "$@" >"$work/out" 2>"$work/err"
  code=$?
  out=$(tr -d '\r' <"$work/out") err=$(tr -d '\r' <"$work/err")
}
run() {
  wait_until $limit device_free || fail "ser2net still had its device $limit s after the last client"
  run_now "$@"
}

for mode in 7:rfc2217 8:raw; do
  com=${mode%%:*} name=${mode#*:}
  echo "--- COM $com ($name): every action"
  : >"$work/log"
  run "$com" send-byte 0xA5 --input send-bit 5 read
  check "$name: exit 0, the reply printed, not the stale bytes" said 0 '^E1A2' ''
  check "$name: the far end got the frames and the request" log_is 494a450d4942400d490d
  : >"$work/log"
  run "$com" --json send-byte 255
  check "$name: --json send-byte" said 0 '"com":'"$com" ''
  check "$name: the far end got O FF as text" log_is 4f4f4f0d
done
run 7 read --wait 500
check "the user's COM 7 took the machine's place: rfc2217, DTR and RTS unconfirmed named" \
  said 0 '^E1A2' 'did not confirm: DTR, RTS'

echo "--- TLS (rfc2217+tls) through ser2net's ssl accepter"
: >"$work/log"
run 11 send-bit 2 read
check "the right CA (a Windows path): exit 0, the reply printed" said 0 '^E1A2' ''
check "TLS: the far end got the frame and the request" log_is 4940440d490d
: >"$work/log"
run 12 --json read
check "another CA's certificate: exit 3, refused, with the reason" \
  said 3 '"reason":"refused"' "the server's certificate was refused"
check "nothing reached the module over the refused connection" test ! -s "$work/log"

echo "--- hostile servers (tests/support/hostile_server.py), COM 20-23"
# MODE|SETTINGS|EXIT|STDERR: each ends within its bounds (a hang is cut at 60 s and fails).
hostile_cases=(
  "wont|reply-timeout=200|3|refused the COM port option"
  "banner-close||3|held by another client of 127.0.0.1:[0-9]+ \\(the server said \"Port in use"
  "loop|connect-timeout=3000|3|cannot open COM 22"
  "flood|reply-timeout=200|1|no reply"
)
com=20
for row in "${hostile_cases[@]}"; do
  IFS='|' read -r mode settings want_code want_err <<<"$row"
  hport=$(free_port)
  python3 "$root/tests/support/hostile_server.py" "$hport" "$mode" >"$work/hostile-$mode.out" 2>&1 &
  pids+=($!)
  wait_until $limit grep -q ready "$work/hostile-$mode.out" || fail "$mode: the server did not start"
  printf '%s rfc2217://127.0.0.1:%s %s\r\n' "$com" "$hport" "$settings" >>"$user/tolvo-serial-sample/network-ports"
  timeout 60 wine "$io" "$com" read >"$work/out" 2>"$work/err"
  code=$?
  out=$(tr -d '\r' <"$work/out") err=$(tr -d '\r' <"$work/err")
  check "$mode: exit $want_code, $want_err" said "$want_code" '^$' "$want_err"
  # The banner's ESC [2J reaches the terminal only made safe.
  [ "$mode" != banner-close ] ||
    check "$mode: the server's escape byte not on stderr" bash -c "! grep -q \$'\\x1b' '$work/err'"
  com=$((com + 1))
done

echo "--- --trace: the wire on standard error, as on Linux (COM 7, COM 24)"
# The trace lines of the last run's standard error, into FILE.
trace_of() { tr -d '\r' <"$work/err" | grep -E '^ *[0-9]+\.[0-9]{3} (net|-) ' >"$1"; }
: >"$work/log"
run --trace 7 send-byte 0x41 read
trace_of "$work/net.trace"
check "--trace rfc2217: exit 0, the reply" said 0 '^E1A2' ''
check "--trace rfc2217: the connect, the Telnet options by name, the calls, in order" in_order "$work/net.trace" \
  "net connect COM 7: 127.0.0.1 port $telnet_port -> ok" \
  'net sent COM 7: telnet WILL COM-PORT-OPTION' \
  'net received COM 7: telnet DO COM-PORT-OPTION' \
  'net sent COM 7: rfc2217 PURGE-DATA BOTH' \
  "net open COM 7: rfc2217://127.0.0.1:$telnet_port -> ok" \
  'net sent COM 7: rfc2217 SET-BAUDRATE 9600' \
  'net set-state COM 7: 9600 baud 8N1, DTR on, RTS on -> ok' \
  'net set-timeouts COM 7: read .* ms, write .* ms -> ok' \
  'net write COM 7: 4f 44 41 0d -> 4 of 4 bytes' \
  'net write COM 7: 49 0d -> 2 of 2 bytes' \
  'net read COM 7: 45 31 41 32 0d -> 5 bytes, waited up to [0-9]+ ms' \
  'net close COM 7 -> ok'
wait_until $limit eval '[ $(stat -c %s "$work/log") -ge 6 ]'
check "--trace rfc2217: the traced writes are the bytes the far end got" \
  [ "$(written_hex "$work/net.trace" 7)" = "$(log_hex "$work/log")" ]
hport=$(free_port)
python3 "$root/tests/support/hostile_server.py" "$hport" banner-close >"$work/hostile-trace.out" 2>&1 &
pids+=($!)
wait_until $limit grep -q ready "$work/hostile-trace.out" || fail "banner-close: the server did not start"
printf '24 rfc2217://127.0.0.1:%s\r\n' "$hport" >>"$user/tolvo-serial-sample/network-ports"
run_now --trace 24 read
trace_of "$work/hostile.trace"
check "--trace, a server's banner: the open refused, exit 3" said 3 '^$' 'held by another client'
check "--trace, a server's banner: its escape shown escaped in the open's line" in_order "$work/hostile.trace" \
  "net connect COM 24: 127.0.0.1 port $hport -> ok" \
  "net open COM 24: rfc2217://127.0.0.1:$hport -> error 5 ERROR_ACCESS_DENIED: held by another client of 127.0.0.1:$hport \\(the server said \"Port in use\\\\x1b\\[2J\\\\r\\\\n\" and closed\\)"
check "--trace, a server's banner: no escape byte on standard error" bash -c "! grep -q \$'\\x1b' '$work/err'"

# TOLVO_SERIAL_TRACE=FILE: under a name outside the ANSI code page, and in a folder that is not there.
mkdir -p "$work/Журнал"
for row in "a file under a Cyrillic name is written|$work/Журнал/trace.txt|" \
  "a file in no folder: told once, the run goes on|$work/nowhere/trace.txt|no trace: TOLVO_SERIAL_TRACE=Z:.*trace\.txt cannot be written \(.+\(Windows error 3\)\)"; do
  IFS='|' read -r name file want_err <<<"$row"
  wait_until $limit device_free
  # (Wine's cmd takes set VAR=VALUE up to the &&, but not the quoted form.)
  wine cmd /c "set TOLVO_SERIAL_TRACE=$(win "$file")&& $(win "$io") 7 read" >"$work/out" 2>"$work/err"
  code=$?
  out=$(tr -d '\r' <"$work/out") err=$(tr -d '\r' <"$work/err")
  check "TOLVO_SERIAL_TRACE, $name: exit 0, the reply" said 0 '^E1A2' "$want_err"
  if [ -z "$want_err" ]; then
    check "TOLVO_SERIAL_TRACE, $name: its lines" in_order "$file" \
      "net open COM 7: rfc2217://127.0.0.1:$telnet_port -> ok" 'net close COM 7 -> ok'
  else
    check "TOLVO_SERIAL_TRACE, $name: once" [ "$(grep -c 'no trace' <<<"$err")" = 1 ]
  fi
done

echo "--- COM 1: the configuration's, not Wine's COM port"
: >"$work/log"
run 1 send-bit 3
check "COM 1 went to the network port" said 0 '' ''
check "the far end of ser2net got it" log_is 4940480d
got=$(timeout 1 head -c 1 <&4 | od -An -tx1 | tr -d ' \n')
check "Wine's COM1 got nothing" test -z "$got"

echo "--- held by another client, no server, a server gone"
: >"$work/log"
wait_until $limit device_free
wine "$io" 7 read --wait 60000 >/dev/null 2>&1 &
holder=$!
pids+=($holder)
wait_until $limit grep -q $'I\r' "$work/log" || fail "the first client did not get the port"
run_now 7 --json read
check "a second client: exit 3, reason held, held by another client named" \
  said 3 '"reason":"held"' "held by another client of 127.0.0.1:$telnet_port"
kill "$holder"; wait "$holder" 2>/dev/null
run 9 read
check "a server that never answers: exit 3, no answer within the machine's 300 ms" said 3 '^$' 'no answer'
kill "$ser2net_pid"; wait "$ser2net_pid" 2>/dev/null
run_now 7 --json read
check "ser2net gone: exit 3, reason absent, connection refused" said 3 '"reason":"absent"' 'refused'
start_ser2net "$telnet_port" "$raw_port" "$tls_port" || fail "ser2net did not start again"
: >"$work/log"
( wait_until $limit eval '[ $(stat -c %s "$work/log") -ge 2 ]' && kill "$ser2net_pid" ) &
killer=$!
run 7 read --wait 60000
check "ser2net killed during a read's wait: exit 4" said 4 '' 'went away'
wait "$killer"; wait "$ser2net_pid" 2>/dev/null
start_ser2net "$telnet_port" "$raw_port" "$tls_port" || fail "ser2net did not start again"

echo "--- the dialog on COM 8 (raw) and COM 7 (rfc2217)"
wine "$app" >"$work/app.out" 2>/dev/null & apppid=$!
pids+=($apppid)
wine "$probe" wait >/dev/null 2>&1 || { fail "the dialog did not appear"; exit 1; }
text_of() { wine "$probe" text "$1" 2>/dev/null | tr -d '\r'; }
# The open runs on a thread of its own: the status tells when it ended.
status_is() { [ "$(text_of 1008)" = "$1" ]; }
for com in 8 7; do
  wait_until $limit device_free
  wine "$probe" spin 1005 "$com" 2>/dev/null
  wine "$probe" click 1007 2>/dev/null
  wait_until $limit status_is '*** ok ***'
  check "COM $com: Verbinden shows *** ok ***" status_is '*** ok ***'
  : >"$work/log"
  wine "$probe" click 1028 2>/dev/null
  # Lesen on a network port runs on a thread of its own too: its reply shows when it ended.
  reply_is() { [ "$(text_of 1029)" = "$1" ]; }
  wait_until $limit reply_is 'E1A2\r'
  check "COM $com: Lesen shows the reply E1A2, not what the server held before" reply_is 'E1A2\r'
  check "COM $com: the status is *** ok *** again after Lesen" status_is '*** ok ***'
  check "COM $com: Lesen sent I CR" log_is 490d
  # Another client comes while the dialog holds the port.
  run_now "$com" read
  check "COM $com: the dialog's port is held, another client gets exit 3" said 3 '^$' 'held by another client'
  # A connect that fails gives up the port the dialog held.
  wine "$probe" spin 1005 9 2>/dev/null
  wine "$probe" click 1007 2>/dev/null
  wait_until $limit status_is 'Kann Port nicht öffnen'
  check "COM 9 (no answer): Verbinden shows Kann Port nicht öffnen" status_is 'Kann Port nicht öffnen'
done

echo "--- the dialog alive during a network open, and closed during one"
# COM 10's server accepts and never answers; its open would wait 60 s.
wine "$probe" spin 1005 10 2>/dev/null
start=$SECONDS
wine "$probe" click 1007 2>/dev/null
text_of 1008 >/dev/null
check "Verbinden returns, and the window answers, while the open waits (in $((SECONDS - start)) s)" \
  test $((SECONDS - start)) -lt 30
wine "$probe" close 2>/dev/null
ended() { ! kill -0 "$apppid" 2>/dev/null; }
wait_until 30 ended
check "WM_CLOSE during the open ends the program at once, not after the 60 s" ended

echo "--- the TLS files: UTF-8 and quoted names, bounds, the reasons (COM 30-)"
# Each row a line of the user's file for COM 30 alone: its settings after the URL, the exit and stderr.
mkdir -p "$work/zertifikate-ä" "$work/my certs"
cp "$pki/ca.pem" "$work/zertifikate-ä/ca.pem" && cp "$pki/ca.pem" "$work/my certs/ca.pem"
head -c $((5 << 20)) /dev/urandom >"$work/huge.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/ec.key" -out "$pki/ec.pem" \
  -days 2 -subj /CN=ec-client >>"$work/openssl.log" 2>&1 || fail "openssl could not make an EC key"
file_cases=(
  "a CA file under a non-ASCII (UTF-8) name|$tls_port|ca=$(win "$work/zertifikate-ä/ca.pem")|0|"
  "a quoted CA file name with a blank|$tls_port|ca=\"$(win "$work/my certs/ca.pem")\"|0|"
  "a CA file that is not there, with the system's reason|$tls_port|ca=$(win "$pki/nope.pem")|3|nope\.pem could not be read: .+ \(Windows error [23]\)"
  "a device as the CA file refused at once|$tls_port|ca=Z:\\dev\\zero|3|zero could not be read: it is no regular file"
  "a CA file past 4 MiB refused unread|$tls_port|ca=$(win "$work/huge.pem")|3|huge\.pem could not be read: it is larger than 4 MiB"
  "an EC client key named as not supported|$tls_port|ca=$(win "$pki/ca.pem") cert=$(win "$pki/ec.pem") key=$(win "$pki/ec.key")|3|EC keys are not supported on Windows"
  "a stalled handshake names connect-timeout|$silent_port|ca=$(win "$pki/ca.pem") connect-timeout=1500|3|the TLS handshake did not finish within 1500 ms \(connect-timeout\)"
)
for row in "${file_cases[@]}"; do
  IFS='|' read -r name port settings want_code want_err <<<"$row"
  printf '30 rfc2217+tls://127.0.0.1:%s %s\r\n' "$port" "$settings" >"$user/tolvo-serial-sample/network-ports"
  wait_until $limit device_free || fail "ser2net still had its device"
  timeout 60 wine "$io" 30 read >"$work/out" 2>"$work/err"
  code=$?
  out=$(tr -d '\r' <"$work/out") err=$(tr -d '\r' <"$work/err")
  if [ "$want_code" = 0 ]; then
    check "$name: exit 0, the reply printed" said 0 '^E1A2' ''
  else
    check "$name: exit $want_code, $want_err" said "$want_code" '^$' "$want_err"
  fi
done

echo "--- the user's folder under a name outside the ANSI code page (APPDATA)"
# Cyrillic, which code page 1252 (Wine's default here) cannot hold.
mkdir -p "$work/Пользователь Müller/tolvo-serial-sample"
closed=$(free_port)
printf '30 tcp://127.0.0.1:%s\r\n' "$closed" >"$work/Пользователь Müller/tolvo-serial-sample/network-ports"
# (Wine's cmd takes set VAR=VALUE up to the &&, but not the quoted form.)
wine cmd /c "set APPDATA=$(win "$work/Пользователь Müller")&& $(win "$io") 30 read" >"$work/out" 2>"$work/err"
code=$?
out=$(tr -d '\r' <"$work/out") err=$(tr -d '\r' <"$work/err")
check "COM 30 from %APPDATA%\\tolvo-serial-sample under a Cyrillic name" said 3 '' "127\.0\.0\.1:$closed: connection refused"

echo "network wine test: $passes passed, $failures failed"
[ "$failures" = 0 ]
