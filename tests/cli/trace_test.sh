#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The trace of the wire (TOLVO_SERIAL_TRACE, --trace) of tolvo_serial_io: the
# lines a run writes on a tty (a pty linked at /dev/ttyUSB31, COM 64, its far
# end playing the module) and on a network port (Debian's ser2net on
# 127.0.0.1 serving a pty), in order, with the bytes that went out in hex as
# the far end got them; a server's words and a certificate's subject that
# would steer a terminal, escaped; --trace the same as TOLVO_SERIAL_TRACE=-,
# and into a pipe nobody reads no wait for it; a trace file that cannot be
# written told once, the run otherwise as without it; and links and files
# another user put at the name refused and left alone. Runs as root, inside
# a mount namespace with its own /dev and its own /run/lock
# (tests/support/sandbox.sh).
# Usage: trace_test.sh TOLVO_SERIAL_IO
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for the /dev link"; exit 77; }
if [ -z "${TOLVO_SANDBOXED:-}" ]; then
  io=$(readlink -f "$1")
  TOLVO_SANDBOXED=1 exec bash "$root/tests/support/sandbox.sh" bash "$0" "$io"
fi
source "$root/tests/support/checks.sh"
io=$1
source "$root/tests/support/servers.sh"
source "$root/tests/support/trace_checks.sh"
mount -t tmpfs -o mode=1777 tolvo-lock /run/lock || { echo "FAIL: private /run/lock"; exit 1; }
export XDG_CONFIG_HOME=$work/config TOLVO_NETWORK_PORTS_ROOT=$work/none
unset TOLVO_SERIAL_TRACE
mkdir -p "$XDG_CONFIG_HOME/tolvo-serial-sample"

# A far end at LINK whose log is LOG: start_far LINK LOG.
start_far() {
  : >"$2"
  python3 "$here/far_end.py" "$1" "$2" --reply 453141320d >"$2.out" 2>&1 &
  pids+=($!)
  wait_until $limit grep -q '^ready' "$2.out" || { fail "the far end at $1 did not start: $(cat "$2.out")"; exit 1; }
}
# Runs the program; sets code, out and err. A last word --guard bounds it in time.
run() {
  local guard=()
  [ "${*: -1}" != --guard ] || { guard=(timeout 30); set -- "${@:1:$#-1}"; }
  "${guard[@]}" "$io" "$@" >"$work/out" 2>"$work/err"
  code=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}
# Whether FILE is valid UTF-8 whose only control is the newline, with no
# character that formats rather than shows (Unicode's Cf: U+200B, U+202E,
# U+FEFF, U+00AD and their like).
only_safe_text() {
  python3 - "$1" <<'PY'
import sys, unicodedata
data = open(sys.argv[1], "rb").read()
try:
    text = data.decode("utf-8")
except UnicodeDecodeError as e:
    sys.exit("    not UTF-8: %r" % data[max(0, e.start - 20):e.end + 20])
bad = [c for c in text if c != "\n" and unicodedata.category(c) in ("Cc", "Cf")]
if not data or bad:
    sys.exit("    raw controls in the trace: %r" % bad if bad else "    an empty trace")
PY
}

# far_got HEX: the far end ($work/tty.log) got exactly these bytes. It
# writes down what it reads a moment after the program's write returned,
# so first wait until it has as many.
far_got() {
  local want=$(((${#1} + 1) / 3))
  wait_until $limit eval '[ "$(stat -c %s "$work/tty.log")" -ge '"$want"' ]'
  [ "$(log_hex "$work/tty.log")" = "$1" ]
}

echo "--- a tty: the calls of an open, a frame, a read and the close"
dev=/dev/ttyUSB31
start_far "$dev" "$work/tty.log"
TOLVO_SERIAL_TRACE=$work/tty.trace run 64 send-byte 0x41 read
check "tty: exit 0, the reply as without a trace" [ "$code:$out:$err" = '0:E1A2\r:' ]
check "tty: the lines of the run, in order" in_order "$work/tty.trace" \
  'tty open COM 64: /dev/ttyUSB31 -> ok' \
  'tty set-state COM 64: 9600 baud 8N1, DTR on, RTS on -> ok' \
  'tty set-timeouts COM 64: read MAXDWORD/0/0 ms, write [0-9]+/[0-9]+ ms -> ok' \
  'tty write COM 64: 4f 44 41 0d -> 4 of 4 bytes' \
  'tty read COM 64 -> 0 bytes' \
  'tty purge COM 64: received -> ok' \
  'tty write COM 64: 49 0d -> 2 of 2 bytes' \
  'tty set-timeouts COM 64: read MAXDWORD/MAXDWORD/[0-9]+ ms, write [0-9]+/[0-9]+ ms -> ok' \
  'tty read COM 64: 45 31 41 32 0d -> 5 bytes, waited up to [0-9]+ ms' \
  'tty close COM 64 -> ok'
check "tty: the traced writes are the bytes the far end got" \
  [ "$(written_hex "$work/tty.trace" 64)" = "$(log_hex "$work/tty.log")" ]
check "tty: the trace file is the user's alone" [ "$(stat -c %a "$work/tty.trace")" = 600 ]
TOLVO_SERIAL_TRACE=$work/tty.trace run 64 send-bit 3
check "a second run appends to the file" [ "$(grep -c ' tty open COM 64: ' "$work/tty.trace")" = 2 ]

echo "--- --trace is TOLVO_SERIAL_TRACE=-"
TOLVO_SERIAL_TRACE=- run 64 send-bit 3
by_variable=$(sed -E 's/^ *[0-9.]+ //' "$work/err")
TOLVO_SERIAL_TRACE=$work/not-this run --trace 64 send-bit 3
by_option=$(sed -E 's/^ *[0-9.]+ //' "$work/err")
check "--trace: exit 0, the same lines on stderr as TOLVO_SERIAL_TRACE=-" \
  [ "$code" = 0 ] && [ -n "$by_option" ] && [ "$by_option" = "$by_variable" ]
check "--trace: the frame's write among them" grep -qx 'tty write COM 64: 49 40 48 0d -> 4 of 4 bytes' <<<"$by_option"
check "--trace goes to stderr, not to the variable's file" [ ! -e "$work/not-this" ]
check "--trace is in --help" grep -q -- '--trace' <("$io" --help)

# stderr a pipe of one page that is read only once the run has ended: the
# lines of 150 frames do not fit. Prints what the pipe held; exit 124 when
# the run had to be ended after 30 s.
into_unread_pipe() {
  python3 - "$io" "$@" <<'PY'
import fcntl, os, subprocess, sys
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ
try:
    code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=w, timeout=30).returncode
except subprocess.TimeoutExpired:
    code = 124
os.close(w)
sys.stdout.write(os.read(r, 65536).decode("utf-8", "replace"))
sys.exit(code)
PY
}
: >"$work/tty.log"
frames=()
for i in $(seq 150); do frames+=(send-bit 3); done
held=$(into_unread_pipe --trace 64 "${frames[@]}")
code=$?
check "--trace into a pipe nobody reads: exit 0, no wait for the reader" [ "$code" = 0 ]
check "--trace into a pipe nobody reads: every frame went out" \
  far_got "$(printf '49 40 48 0d%.0s ' $(seq 150) | sed 's/ $//')"
check "--trace into a pipe nobody reads: the first lines are in it" grep -q ' tty open COM 64: ' <<<"$held"

echo "--- a trace that cannot be written: told once, the run as without it"
mkdir "$work/a-directory"
mkfifo "$work/unread-fifo"
hostile=$work/no-such-dir/$'\e]0;owned\a'
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/a-socket"
# A device node whose number no driver has: its open fails as a FIFO's
# without a reader does (ENXIO), and must not be told as one. Made in the
# sandbox's own /dev; where nodes cannot be made (a user namespace), not here.
major=$(awk '/^Character/ {c = 1; next} /^$/ {c = 0} c {print $1}' /proc/devices |
  python3 -c 'import sys; used = {int(w) for w in sys.stdin.read().split()}; print(min(set(range(234, 255)) - used))')
no_device=/dev/tolvo-no-device
mknod "$no_device" c "$major" 0 2>/dev/null || { echo "  not here: a device node with no device (mknod refused)"; no_device=; }
run 64 send-bit 3
untraced=$code:$out:$err
no_trace() { echo "tolvo_serial_io: no trace: TOLVO_SERIAL_TRACE=$1 cannot be written ($2)"; }
# path|what it is|the one line on stderr
unwritable=$(cat <<EOF
$work/no-such-dir/trace|no such directory|$(no_trace "$work/no-such-dir/trace" "No such file or directory")
$work/a-directory|a directory|$(no_trace "$work/a-directory" "Is a directory")
$work/unread-fifo|a FIFO that nobody reads, which must not stop the open|$(no_trace "$work/unread-fifo" "a FIFO that nobody reads")
$hostile|a path that would steer a terminal|$(no_trace "$work/no-such-dir/\\x1b]0;owned\\x07" "No such file or directory")
/proc/version|a file that opens and fails to write|tolvo_serial_io: the trace (TOLVO_SERIAL_TRACE) could not be written: Input/output error; it ends here
$work/a-socket|a socket, which no open takes|$(no_trace "$work/a-socket" "a socket, not a file")
EOF
)
[ -z "$no_device" ] || unwritable+=$'\n'"$no_device|a device node with no device behind it, not a FIFO|$(no_trace "$no_device" "a device node with no device behind it")"
while IFS='|' read -r path what said; do
  : >"$work/tty.log"
  TOLVO_SERIAL_TRACE=$path run 64 send-bit 3 --guard
  check "$what: exit 0, stdout as without a trace" [ "$code:$out" = "${untraced%:*}" ]
  check "$what: one line on stderr says so" [ "$err" = "$said" ]
  check "$what: the frame went out all the same" far_got "49 40 48 0d"
done <<<"$unwritable"

echo "--- a trace file put in the way by another user: refused, and left as it was"
# Another user (nobody) plants links and files at names we may be given:
# as root, none of theirs is followed or written; in a directory that all
# may write to and none may clear (/tmp), neither is one of root's with a
# second name, nor, for any user, one of another user's.
them=65534
shared=$work/shared theirs=$work/theirs
# (the work directory opened to them for the run as nobody below)
chmod 711 "$work" && mkdir -m 1777 "$shared" && mkdir "$theirs" && chown "$them" "$theirs"
keep() { printf '%s\n' "$2" >"$1" && chown "$3" "$1" && chmod 666 "$1"; }
keep "$work/victim" "their own words" "$them"
keep "$work/roots" "root's own words" 0
keep "$shared/their-file" "their file" "$them"
keep "$work/their-file" "their file" "$them"
keep "$shared/roots-file" "root's file" 0
ln -s "$work/victim" "$shared/planted-link" && chown -h "$them" "$shared/planted-link"
ln -s "$work/roots" "$theirs/their-link" && chown -h "$them" "$theirs/their-link"
ln "$work/roots" "$shared/second-name"
link_of() { echo "a symbolic link owned by uid $them, not followed"; }
file_of() { echo "a file owned by uid $1, not ours"; }
# path|what it is|why it is refused
while IFS='|' read -r path what why; do
  : >"$work/tty.log"
  TOLVO_SERIAL_TRACE=$path run 64 send-bit 3 --guard
  check "$what: exit 0, stdout as without a trace" [ "$code:$out" = "${untraced%:*}" ]
  check "$what: refused, one line on stderr says why" [ "$err" = "$(no_trace "$path" "$why")" ]
  check "$what: the frame went out all the same" far_got "49 40 48 0d"
done <<EOF
$shared/planted-link|a link planted in a shared directory|$(link_of)
$theirs/their-link|as root, a link of another user's in that user's own directory|$(link_of)
$shared/their-file|another user's file in a shared directory|$(file_of "$them")
$work/their-file|as root, another user's file in a directory of root's|$(file_of "$them")
$shared/second-name|a second name of root's own file, in a shared directory|a file with 2 names, not ours alone
EOF
# As nobody, in the shared directory, a file of root's. The port is root's
# alone, so that run fails to open it; the trace is refused before.
TOLVO_SERIAL_TRACE=$shared/roots-file setpriv --reuid="$them" --regid="$them" --clear-groups \
  "$io" 64 send-bit 3 >/dev/null 2>"$work/err"
check "as another user, root's file in a shared directory: refused" \
  [ "$(head -n 1 "$work/err")" = "$(no_trace "$shared/roots-file" "$(file_of 0)")" ]
check "none of the refused files was written" [ "$(cat "$work/victim" "$work/roots" "$shared/their-file" \
  "$work/their-file" "$shared/roots-file")" = "$(printf '%s\n' "their own words" "root's own words" "their file" \
  "their file" "root's file")" ]

echo "--- what stays allowed: a character device, standard error by its name, a link of our own"
TOLVO_SERIAL_TRACE=/dev/null run 64 send-bit 3
check "/dev/null: exit 0, nothing on stderr" [ "$code:$err" = "0:" ]
TOLVO_SERIAL_TRACE=/dev/stderr run 64 send-bit 3
check "/dev/stderr, the system's link: the trace on stderr" \
  grep -qE '^ *[0-9.]+ tty write COM 64: 49 40 48 0d -> 4 of 4 bytes$' <<<"$err"
: >"$work/mine.trace"
ln -s "$work/mine.trace" "$shared/my-link"
TOLVO_SERIAL_TRACE=$shared/my-link run 64 send-bit 3
check "a link of our own, even in a shared directory: followed" \
  grep -qE '^ *[0-9.]+ tty write COM 64: 49 40 48 0d -> 4 of 4 bytes$' "$work/mine.trace"

echo "--- a network port: resolve, connect, the Telnet negotiation by name"
start_far "$work/module" "$work/net.log"
telnet_port=$(free_port) raw_port=$(free_port) tls_port=$(free_port) raw8_port=$(free_port)
cat >"$work/ser2net.yaml" <<YAML
connection: &c
  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet_port
  connector: serialdev,$(readlink "$work/module"),9600n81,local
  options:
    max-connections: 1
YAML
ser2net -n -u -c "$work/ser2net.yaml" >"$work/ser2net.out" 2>&1 &
pids+=($!)
wait_until $limit listening "$telnet_port" || { fail "ser2net did not start: $(cat "$work/ser2net.out")"; exit 1; }
# A server that greets with HEX and closes, as one serving another client
# does: start_greeter PORT HEX NAME.
start_greeter() {
  python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("ready", flush=True)
while True:
    c, _ = s.accept(); c.sendall(bytes.fromhex(sys.argv[2])); c.close()
' "$1" "$2" >"$work/$3.out" 2>&1 &
  pids+=($!)
  wait_until $limit grep -q ready "$work/$3.out"
}
# A terminal's escape: "\e]0;owned\a" "Port already in use" CR LF.
start_greeter "$raw_port" 1b5d303b6f776e656407506f727420616c726561647920696e207573650d0a raw
# Every other kind a terminal or a reader may be steered by: ESC "[2J", CR,
# a lone 0x9b (CSI in 8 bits), U+009B in UTF-8, U+200B (zero width),
# U+202E (right to left), U+FEFF, U+00AD, a byte 0xff, CR LF.
start_greeter "$raw8_port" 1b5b324a0d9b31c29be2808be280aeefbbbfc2ad4f4bff0d0a raw8
# A TLS server whose certificate's subject holds a terminal's escape (and no name of 127.0.0.1).
(cd "$work" && openssl req -x509 -newkey rsa:2048 -nodes -keyout evil.key -out evil.pem -days 2 \
  -subj "/CN=evil$(printf '\033')]0;owned$(printf '\007')/O=x") >/dev/null 2>&1 ||
  fail "openssl could not make the test's certificate"
# (-rev: it reads no standard input, whose end would end it.)
openssl s_server -accept "127.0.0.1:$tls_port" -cert "$work/evil.pem" -key "$work/evil.key" -rev \
  >"$work/s_server.out" 2>&1 </dev/null &
pids+=($!)
wait_until $limit listening "$tls_port" || fail "openssl s_server did not start: $(cat "$work/s_server.out")"
cat >"$XDG_CONFIG_HOME/tolvo-serial-sample/network-ports" <<CONF
100 rfc2217://127.0.0.1:$telnet_port
101 tcp://127.0.0.1:$raw_port
103 tcp://127.0.0.1:$raw8_port
102 rfc2217+tls://127.0.0.1:$tls_port ca=$work/evil.pem
CONF
TOLVO_SERIAL_TRACE=$work/net.trace run 100 send-byte 0x41 read
check "rfc2217: exit 0, the reply" [ "$code:$out" = '0:E1A2\r' ]
check "rfc2217: the lines of the run, in order" in_order "$work/net.trace" \
  "net resolve COM 100: 127.0.0.1 port $telnet_port -> 127.0.0.1" \
  "net connect COM 100: 127.0.0.1 port $telnet_port -> ok" \
  'net sent COM 100: telnet WILL BINARY' \
  'net sent COM 100: telnet DO BINARY' \
  'net sent COM 100: telnet WILL SGA' \
  'net sent COM 100: telnet DO SGA' \
  'net sent COM 100: telnet WILL COM-PORT-OPTION' \
  'net sent COM 100: telnet DO COM-PORT-OPTION' \
  'net received COM 100: telnet DO COM-PORT-OPTION' \
  'net sent COM 100: rfc2217 PURGE-DATA BOTH' \
  'net received COM 100: rfc2217 PURGE-DATA BOTH' \
  "net open COM 100: rfc2217://127.0.0.1:$telnet_port -> ok" \
  'net sent COM 100: rfc2217 SET-BAUDRATE 9600' \
  'net sent COM 100: rfc2217 SET-DATASIZE 8' \
  'net sent COM 100: rfc2217 SET-PARITY NONE' \
  'net sent COM 100: rfc2217 SET-STOPSIZE 1' \
  'net sent COM 100: rfc2217 SET-CONTROL NO-FLOW' \
  'net sent COM 100: rfc2217 SET-CONTROL DTR-ON' \
  'net sent COM 100: rfc2217 SET-CONTROL RTS-ON' \
  'net received COM 100: rfc2217 SET-BAUDRATE 9600' \
  'net set-state COM 100: 9600 baud 8N1, DTR on, RTS on -> ok' \
  'net write COM 100: 4f 44 41 0d -> 4 of 4 bytes' \
  'net write COM 100: 49 0d -> 2 of 2 bytes' \
  'net read COM 100: 45 31 41 32 0d -> 5 bytes, waited up to [0-9]+ ms' \
  'net close COM 100 -> ok'
check "rfc2217: the traced writes are the bytes the far end got" \
  [ "$(written_hex "$work/net.trace" 100)" = "$(log_hex "$work/net.log")" ]

TOLVO_SERIAL_TRACE=$work/raw.trace run 101 read
check "a server's words: the open refused" [ "$code" = 3 ]
check "a server's words: escaped in the open's line" in_order "$work/raw.trace" \
  "net connect COM 101: 127.0.0.1 port $raw_port -> ok" \
  'net closed COM 101: by the server' \
  "net open COM 101: tcp://127.0.0.1:$raw_port -> error 5 ERROR_ACCESS_DENIED: held by another client of 127.0.0.1:$raw_port \\(the server said \"\\\\x1b\\]0;owned\\\\x07Port already in use\\\\r\\\\n\" and closed\\)"
check "a server's words: no escape byte in the trace" no_escape_byte "$work/raw.trace"

TOLVO_SERIAL_TRACE=$work/raw8.trace run 103 read
said8='\\x1b\[2J\\r\\x9b1\\xc2\\x9b\\xe2\\x80\\x8b\\xe2\\x80\\xae\\xef\\xbb\\xbf\\xc2\\xadOK\\xff\\r\\n'
check "a server's controls, C1, invisible and invalid bytes: the open refused" [ "$code" = 3 ]
check "a server's controls, C1, invisible and invalid bytes: each escaped in the open's line" \
  in_order "$work/raw8.trace" \
  "net open COM 103: tcp://127.0.0.1:$raw8_port -> error 5 ERROR_ACCESS_DENIED: held by another client of 127.0.0.1:$raw8_port \\(the server said \"$said8\" and closed\\)"
check "a server's controls, C1, invisible and invalid bytes: the trace is valid text without them" \
  only_safe_text "$work/raw8.trace"

TOLVO_SERIAL_TRACE=$work/tls.trace run 102 read --guard
check "a certificate's subject: the open refused" [ "$code" = 3 ]
check "a certificate's subject: escaped in the certificate's line" in_order "$work/tls.trace" \
  "net connect COM 102: 127.0.0.1 port $tls_port -> ok" \
  'net certificate COM 102: subject "/CN=evil\\\\x1B\]0;owned\\\\x07/O=x" -> refused: IP address mismatch' \
  "net tls COM 102: TLSv1\\.[23] -> the server's certificate was refused: IP address mismatch" \
  "net open COM 102: rfc2217\\+tls://127.0.0.1:$tls_port -> error 5 ERROR_ACCESS_DENIED: .*"
check "a certificate's subject: no escape byte in the trace" no_escape_byte "$work/tls.trace"

echo "trace: $passes passed, $failures failed"
[ "$failures" = 0 ]
