#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tolvo_serial_io against a pty linked at /dev/ttyUSB31 (COM 64), its far end
# playing the module (far_end.py: every byte it gets logged, requests answered
# as each case asks) and, once, the README's socat recipe with
# tools/play_module.sh. The bytes of each action at the far end, the reply
# rule, several actions on one open, --json read back, a port held by
# minicom, a missing port, a port not permitted, and bad arguments: each its
# exit code and message, and nothing sent. Runs as root, inside a mount
# namespace with its own /dev (no serial nodes) and its own /run/lock.
# Usage: cli_test.sh TOLVO_SERIAL_IO
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for the /dev link and the users"; exit 77; }
if [ -z "${TOLVO_SANDBOXED:-}" ]; then
  io=$(readlink -f "$1")
  TOLVO_SANDBOXED=1 exec bash "$root/tests/support/sandbox.sh" bash "$0" "$io"
fi
source "$root/tests/support/checks.sh"
mount -t tmpfs -o mode=1777 tolvo-lock /run/lock || { echo "FAIL: private /run/lock"; exit 1; }
dev=/dev/ttyUSB31 com=64 lock=/run/lock/LCK..ttyUSB31
dialout=$(getent group dialout | cut -d: -f3)
work=$(mktemp -d)
chmod 755 "$work"
cp "$1" "$work/tolvo_serial_io"
chmod 755 "$work/tolvo_serial_io"
io=$work/tolvo_serial_io
# Users of this run only: one in dialout, one outside it.
member=tolvo-io$$ outsider=tolvo-nd$$
made=()
far= minicom=
cleanup() {
  [ -n "$far" ] && kill "$far" 2>/dev/null
  [ -n "$minicom" ] && kill -9 "$minicom" 2>/dev/null
  wait 2>/dev/null
  for u in "${made[@]}"; do userdel "$u" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
for u in "$member" "$outsider"; do
  groups=()
  [ "$u" = "$member" ] && groups=(-G dialout)
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "${groups[@]}" "$u" ||
    { echo "FAIL: useradd $u"; exit 1; }
  made+=("$u")
done

# Polls COMMAND until it succeeds, for at most LIMIT seconds: generous, for a
# loaded machine; an idle one never comes near them.
wait_until() {  # wait_until LIMIT COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.02; done
}
limit=60

stop_far() {
  [ -n "$far" ] || return 0
  kill "$far" 2>/dev/null
  wait "$far" 2>/dev/null
  far=
  rm -f "$dev"
}
start_far() {  # start_far [far_end.py options]: a new far end, its log empty
  stop_far
  : >"$work/log"
  # Emptied here, not by the job's own redirection: on a loaded machine the
  # job may open far.out only after the wait below has read the last far
  # end's "ready", and the runs then find no link.
  : >"$work/far.out"
  /usr/bin/python3 "$here/far_end.py" "$dev" "$work/log" --group "$dialout" "$@" >"$work/far.out" 2>&1 &
  far=$!
  wait_until $limit grep -q '^ready' "$work/far.out" || { fail "the far end did not start: $(cat "$work/far.out")"; exit 1; }
}
log_hex() { od -An -tx1 -v "$work/log" | tr -d ' \n'; }
log_size() { stat -c %s "$work/log"; }
# The far end got exactly HEX: waits until as many bytes came, then compares.
log_is() {  # log_is HEX
  want_bytes=$((${#1} / 2))
  wait_until $limit eval '[ $(log_size) -ge $want_bytes ]'
  local got; got=$(log_hex)
  [ "$got" = "$1" ] || { echo "    far end got: $got"; return 1; }
}
# Runs the program as WHO; sets out, err and code.
run() {  # run WHO ARGS...
  local who=$1; shift
  if [ "$who" = root ]; then
    "$io" "$@" >"$work/out" 2>"$work/err"
  else
    runuser -u "$who" -- "$io" "$@" >"$work/out" 2>"$work/err"
  fi
  code=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}
said() {  # said CODE STDOUT STDERR-PATTERN: the last run ended so
  [ "$code" = "$1" ] && [ "$out" = "$2" ] && [[ "$err" =~ $3 ]] ||
    { echo "    exit $code, stdout: $out"; echo "    stderr: $err"
      echo "    far end: $(tail -c 300 "$work/far.out" 2>/dev/null) $(ls -l "$dev" 2>&1)"; return 1; }
}
no_lock_left() { [ ! -e "$lock" ]; }
# With --json the failure is a line of its own for a script: {"error", "reason", "com"}.
json_failure() {  # json_failure REASON: the last run printed one error object with that reason
  python3 - "$work/out" "$1" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
ok = len(lines) == 1 and (o := json.loads(lines[0]))["reason"] == sys.argv[2] and o["error"].startswith("cannot open COM")
print("    got", lines) if not ok else None
sys.exit(0 if ok else 1)
PY
}
# Nothing reached the far end: a good frame sent now is the first thing it gets.
nothing_sent() {
  run root $com send-bit 0
  [ "$code" = 0 ] && log_is 4940410d
}

echo "--- each action's frame at the far end"
start_far
while read -r what want args; do
  : >"$work/log"
  run root $com $args
  check "$what: exit 0, nothing printed" said 0 "" '^$'
  check "$what: the far end got $want" log_is "$want"
done <<'CASES'
send-byte-0 4f40400d send-byte 0
send-byte-0x81-input 4948410d send-byte 0x81 --input
send-byte-255 4f4f4f0d send-byte 255
send-byte-0xA5 4f4a450d send-byte 0xA5
send-byte-decimal-165-input 494a450d send-byte 165 --input
send-bit-0 4940410d send-bit 0
send-bit-5 4942400d send-bit 5
send-bit-7 4948400d send-bit 7
CASES
check "no lock file left after the runs" no_lock_left

echo "--- read: the reply rule"
# A long reply: 1500 bytes without a zero byte; only the first 1023 are shown.
long=$(python3 -c 'print("".join("%02x" % (0x41 + i % 26) for i in range(1500)))')
long_shown=$(python3 -c 'print("".join(chr(0x41 + i % 26) for i in range(1023)))')
while read -r what reply shown; do
  start_far --reply "$reply"
  # A wait long enough for a loaded machine to pass 1500 bytes on; the
  # default wait is the no-reply case's below.
  run root $com read --wait 3000
  [ "$shown" = - ] && shown=
  check "read, reply $what: exit 0, prints '${shown:0:40}'" said 0 "$shown" '^$'
  check "read, reply $what: the far end got I CR only" log_is 490d
done <<CASES
05-CR 30350d 05\\r
cut-at-zero 410042 A
first-byte-zero 0042 -
escaped 1b5b324aff5c0a09 \\x1b[2J\\xff\\\\\\n\\t
longer-than-1023 $long $long_shown
CASES

start_far
run root $com read
check "read, no reply: exit 1, nothing on stdout, 'no reply' on stderr" said 1 "" "no reply"
check "read, no reply: the far end got I CR" log_is 490d

start_far --reply 31320d --preload 7374616c650d
run root $com read --wait 3000
check "read, bytes queued before the run: only the reply is shown" said 0 '12\r' '^$'
check "read, bytes queued before the run: the far end got I CR" log_is 490d

echo "--- several actions on one open"
start_far --reply 30350d --replies 1
run root $com send-byte 0x81 --input send-bit 5 read --wait 3000 send-byte 7 read --wait 200
check "several actions: the first read's reply, then exit 1 for the second read's none" said 1 '05\r' "no reply"
check "several actions: the far end got every frame in order" log_is 4948410d4942400d490d4f40470d490d
check "several actions: no lock file left" no_lock_left

echo "--- --json"
start_far --reply 3035e90d --replies 1
run root --json $com send-byte 0x81 send-bit 3 read --wait 3000 read
check "--json: exit 1 (the second read got no reply)" test "$code" = 1
json_ok() {
  python3 - "$work/out" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
objs = [json.loads(l) for l in lines]
want = [
    {"action": "send-byte", "com": 64, "value": 129, "input": False, "sent": [79, 72, 65, 13], "written": 4},
    {"action": "send-bit", "com": 64, "bit": 3, "sent": [73, 64, 72, 13], "written": 4},
    {"action": "read", "com": 64, "wait_ms": 3000, "sent": [73, 13], "written": 2,
     "reply": [48, 53, 233, 13], "text": "05\u00e9\r"},
    {"action": "read", "com": 64, "wait_ms": 100, "sent": [73, 13], "written": 2, "reply": None, "text": None},
]
ok = len(objs) == len(want)
for got, w in zip(objs, want):
    ms = got.pop("ms", None)
    if got != w or not isinstance(ms, (int, float)):
        print("    got", got, "ms", ms); ok = False
    # The reply wait is never cut short; a send takes no wait at all.
    if w["action"] == "read" and not ms >= w["wait_ms"]:
        print("    read took", ms, "ms"); ok = False
sys.exit(0 if ok else 1)
PY
}
check "--json: one object per action, read back with their fields" json_ok
check "--json: the far end got every frame" log_is 4f48410d4940480d490d490d

echo "--- standard descriptors closed: the port never takes their place"
# After each run a frame of its own: whatever the run wrote into the port
# reaches the far end before it.
while read -r what want far_opts redirect args; do
  [ "$far_opts" = - ] && far_opts=
  start_far $far_opts
  eval '"$io" $com '"$args ${redirect//_/ }"
  closed_code=$?
  run root $com send-bit 0
  check "$what: exit $want" eval '[ "$closed_code" = "$want" ] || { echo "    exit $closed_code"; false; }'
  check "$what: only the frames reached the far end" log_is 490d4940410d
done <<'CASES'
stdout-closed,a-reply 0 --reply=30350d >&- read --wait 3000
stderr-closed,no-reply 1 - 2>&- read
stdout-and-stderr-closed,a-reply 0 --reply=30350d >&-_2>&- read --wait 3000
stdin-closed,a-reply 0 --reply=30350d <&-_>/dev/null read --wait 3000
CASES

echo "--- output that cannot be written: exit 5 and a message"
start_far --reply 30350d
# A pipe whose reader has gone, SIGPIPE as a shell's child gets it: the
# exit status as the shell would tell it.
to_closed_pipe() {
  python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
code = subprocess.run(sys.argv[1:], stdout=w, restore_signals=True).returncode
sys.exit(128 - code if code < 0 else code)' "$@"
}
while IFS='|' read -r what args; do
  eval "set -- $args"
  "$io" "$@" >/dev/full 2>"$work/err"
  code=$? err=$(cat "$work/err")
  check "$what > /dev/full: exit 5, 'cannot write the output' on stderr" eval \
    '[ "$code" = 5 ] && [[ "$err" == *"cannot write the output: No space left on device"* ]]'
  to_closed_pipe "$io" "$@" 2>"$work/err"
  code=$? err=$(cat "$work/err")
  check "$what | a closed pipe: exit 5, 'cannot write the output' on stderr" eval \
    '[ "$code" = 5 ] && [[ "$err" == *"cannot write the output: Broken pipe"* ]] || { echo "    exit $code: $err"; false; }'
done <<CASES
read|$com read --wait 3000
--json send-bit|--json $com send-bit 0
--help|--help
--version|--version
--json bad arguments|--json $com send-bit 9
CASES
"$io" $com send-bit 0 >/dev/full
check "a send prints nothing, so /dev/full takes it all: exit 0" test $? = 0

echo "--- the port goes away during a read's wait: exit 4 at once"
for json in "" --json; do
  start_far --hang-up
  # Without the watch the wait would run its 30 s and end in exit 1.
  run root $json $com read --wait 30000 send-bit 1
  check "hang-up during read ${json:-(text)}: exit 4, 'went away' on stderr" eval \
    '[ "$code" = 4 ] && [[ "$err" == *"COM 64: read: the port went away"* ]]'
  check "hang-up during read ${json:-(text)}: the far end got I CR, the send after it not run" log_is 490d
  check "hang-up during read ${json:-(text)}: no lock file left" no_lock_left
done
hung_json_ok() {
  python3 - "$work/out" <<'PY'
import json, sys
objs = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()]
ok = len(objs) == 2 and objs[0]["action"] == "read" and objs[0]["reply"] is None and objs[0]["ms"] < 30000 \
    and objs[1]["reason"] == "gone" and objs[1]["com"] == 64 and "went away" in objs[1]["error"]
print("    got", objs) if not ok else None
sys.exit(0 if ok else 1)
PY
}
check "hang-up during read --json: the read's object, then an error object with reason gone" hung_json_ok

echo "--- read --until-cr: done when the CR came, at most --wait"
start_far --reply 30350d
run root --json $com read --until-cr --wait 60000
until_cr_ok() {  # until_cr_ok REPLY-BYTES-AS-PYTHON-LIST MIN-MS MAX-MS
  python3 - "$work/out" "$1" "$2" "$3" <<'PY'
import json, sys
objs = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()]
want, low, high = json.loads(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ok = len(objs) == 1 and objs[0]["reply"] == want and objs[0]["until_cr"] is True and low <= objs[0]["ms"] < high
print("    got", objs) if not ok else None
sys.exit(0 if ok else 1)
PY
}
check "--until-cr, reply 05 CR: exit 0, long before the 60 s wait" eval '[ "$code" = 0 ] && until_cr_ok "[48,53,13]" 0 60000'
run root $com read --wait 60000 --until-cr
check "--until-cr after --wait, text: exit 0, prints 05\\r" said 0 '05\r' '^$'
# Long enough for the far end to answer on a loaded machine; all of it waited.
start_far --reply 3035
run root --json $com read --until-cr --wait 2000
check "--until-cr, reply without CR: the whole wait, the reply 05" eval '[ "$code" = 0 ] && until_cr_ok "[48,53]" 2000 60000'
start_far
run root $com read --until-cr --wait 200
check "--until-cr, no reply: exit 1, no reply" said 1 "" "no reply within 200 ms"

echo "--- a signal during a run: the port, its exclusive mark and its lock let go"
# Run as a user in dialout: root's open ignores a pty's exclusive mark
# (TIOCEXCL), which a run that could not clear it leaves on while the far end
# keeps the pty. SIGKILL cannot be caught; every other signal here is.
# A user cannot see root's processes, so a holder may still be there: the
# message says both, and how to tell them apart before an open as root.
exclusive_left="^tolvo_serial_io: cannot open COM 64 \(/dev/ttyUSB31\): marked exclusive \(TIOCEXCL\) with no holder that can be seen: either a program that cannot be seen from here .* or one that had it ended without clearing the mark .*; tolvo_serial_ports run as root tells which: .* restart that program, or run this once as root: its close clears the mark$"
while read -r sig number; do
  start_far
  # A background job of a script starts with SIGINT and SIGQUIT ignored,
  # which the program keeps (as nohup wants); this one starts as from a
  # terminal, and dumps no core for SIGQUIT.
  python3 -c '
import os, pwd, resource, signal, sys
user = pwd.getpwnam(sys.argv[1])
os.initgroups(user.pw_name, user.pw_gid); os.setgid(user.pw_gid); os.setuid(user.pw_uid)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
for s in (signal.SIGINT, signal.SIGQUIT): signal.signal(s, signal.SIG_DFL)
os.execv(sys.argv[2], sys.argv[2:])' "$member" "$io" $com read --wait 60000 >/dev/null 2>&1 &
  pid=$!
  # The read's wait has begun once its request is at the far end.
  wait_until $limit eval '[ -e "$lock" ] && [ "$(log_hex)" = 490d ]' || fail "$sig: the read did not start"
  kill -s "$sig" "$pid"
  wait "$pid" 2>/dev/null  # without bash's word on the signal
  code=$?
  check "$sig during read: ended by the signal (exit $((128 + number)))" test "$code" = $((128 + number))
  if [ "$sig" = KILL ]; then
    run "$member" $com send-bit 0
    check "KILL during read: the pty is left exclusive, and the message says so and what clears it" \
      said 3 "" "$exclusive_left"
    run "$member" --json $com send-bit 0
    check "KILL during read, --json: exit 3, reason left exclusive" eval '[ "$code" = 3 ] && json_failure "left exclusive"'
    # Whether root here gets past a tty's exclusive mark, asked of a pty of its own.
    root_passes_mark=$(python3 -c '
import fcntl, os, pty, termios
m, s = pty.openpty()
fcntl.ioctl(s, termios.TIOCEXCL)
try:
    os.close(os.open(os.ttyname(s), os.O_RDWR | os.O_NOCTTY))
    print("yes")
except OSError:
    print("no")')
    if [ "$root_passes_mark" = yes ]; then
      # As the message says: a run as root has the port, and its close clears the mark.
      run root $com send-bit 0
      check "KILL during read: a run as root opens it" said 0 "" '^$'
    else
      # Root of a user namespace (the ARM builds' emulated runs) is no root to
      # the kernel's exclusive mark; the message's other way clears it: the
      # program at the pty's other end started again.
      start_far
    fi
  else
    check "$sig during read: no lock file left" no_lock_left
  fi
  : >"$work/log"
  run "$member" $com send-bit 0
  check "$sig during read: the port opens again for the user at once" eval '[ "$code" = 0 ] && log_is 4940410d'
done <<'CASES'
INT 2
TERM 15
HUP 1
QUIT 3
USR1 10
USR2 12
ALRM 14
KILL 9
CASES

echo "--- COM -: actions from standard input, each line answered at once, on one open"
# A program that ends early makes a write to the FIFO fail, not end this script.
trap '' PIPE
for json in "" --json; do
  start_far --reply 30350d --replies 1
  rm -f "$work/to" "$work/from"
  mkfifo "$work/to" "$work/from"
  { "$io" $json $com - 2>"$work/err"; echo "exit $?"; } <"$work/to" >"$work/from" &
  io_pid=$!
  exec 8>"$work/to" 9<"$work/from"
  answer() { IFS= read -r -t $limit -u 9 line; }
  ask() { echo "$1" >&8; answer; }
  lines=()
  ask "send-byte 0x81"; lines+=("$line")
  check "COM - ${json:-(text)}: the first frame is out before the next line is written" log_is 4f48410d
  held_by=$(tr -d ' ' <"$lock" 2>/dev/null)
  ask "read --wait 3000 --until-cr"; lines+=("$line")
  echo "" >&8  # a blank line: no answer
  ask "blink 3"; lines+=("$line")
  ask "send-bit 3 read --wait 200"; lines+=("$line"); answer; lines+=("$line")
  check "COM - ${json:-(text)}: one open, the same lock file throughout" eval '[ -n "$held_by" ] && [ "$(tr -d " " <"$lock")" = "$held_by" ]'
  exec 8>&-
  answer; lines+=("$line")
  exec 9<&-
  wait "$io_pid"
  printf '%s\n' "${lines[@]}" >"$work/out"
  if [ -z "$json" ]; then
    check "COM -: the answers ok, reply, error, ok, no reply, then exit 2 (a bad line)" test "$(cat "$work/out")" = \
      "$(printf '%s\n' ok 'reply 05\r' "error unknown action 'blink' (send-byte, send-bit, read)" ok 'no reply' 'exit 2')"
  else
    stdin_json_ok() {
      python3 - "$work/out" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
objs = [json.loads(l) for l in lines[:-1]]
ok = lines[-1] == "exit 2" and [o.get("action", o.get("reason")) for o in objs] == \
    ["send-byte", "read", "bad arguments", "send-bit", "read"] and objs[1]["reply"] == [48, 53, 13] \
    and objs[1]["ms"] < 3000 \
    and objs[4]["reply"] is None and objs[2]["com"] == 64 and "blink" in objs[2]["error"]
print("    got", lines) if not ok else None
sys.exit(0 if ok else 1)
PY
    }
    check "COM - --json: one object per action and one for the bad line, then exit 2" stdin_json_ok
  fi
  check "COM - ${json:-(text)}: the far end got each frame in order" log_is 4f48410d490d4940480d490d
  check "COM - ${json:-(text)}: the end of input closed the port, no lock file left" no_lock_left
done
trap - PIPE

echo "--- COM -: a byte-order mark at the start, and input that cannot be read"
# Input from a pty's master whose slave end wrote the file's bytes and then
# closed: the bytes come, and the next read fails with EIO.
from_closed_pty() {  # from_closed_pty FILE COMMAND...
  python3 -c '
import os, subprocess, sys
master, slave = os.openpty()
os.write(slave, open(sys.argv[1], "rb").read())
os.close(slave)
sys.exit(subprocess.run(sys.argv[2:], stdin=master).returncode)' "$@"
}
# Input that is non-blocking, as a parent may leave it, and whose lines come
# one at a time: each after the far end got the frame of the one before.
from_late_nonblocking() {  # from_late_nonblocking FILE COMMAND...
  python3 -c '
import fcntl, os, subprocess, sys, time
r, w = os.pipe()
fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
run = subprocess.Popen(sys.argv[3:], stdin=r)
os.close(r)
for line in open(sys.argv[1], "rb").read().splitlines(keepends=True):
    size = os.path.getsize(sys.argv[2])
    try:
        os.write(w, line)
    except BrokenPipeError:
        break
    deadline = time.monotonic() + 60
    while os.path.getsize(sys.argv[2]) == size and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
os.close(w)
sys.exit(run.wait())' "$1" "$work/log" "${@:2}"
}
mkdir "$work/a-directory"
start_far
# After each run a frame of its own, as above: all that the run sent comes before it.
while IFS='|' read -r what from input args want stdout got stderr; do
  printf "$input" >"$work/in"
  : >"$work/log"
  case $from in
    file) "$io" $args <"$work/in" >"$work/out" 2>"$work/err" ;;
    directory) "$io" $args <"$work/a-directory" >"$work/out" 2>"$work/err" ;;
    pty) from_closed_pty "$work/in" "$io" $args >"$work/out" 2>"$work/err" ;;
    late) from_late_nonblocking "$work/in" "$io" $args >"$work/out" 2>"$work/err" ;;
  esac
  code=$? out=$(cat "$work/out") err=$(cat "$work/err")
  stdout=$(printf "$stdout")
  check "$what: exit $want, stdout as expected, stderr '$stderr'" eval \
    '[ "$code" = "$want" ] && [[ "$out" =~ ^$stdout$ ]] && [[ "$err" =~ $stderr ]] ||
     { echo "    exit $code, stdout: $out"; echo "    stderr: $err"; false; }'
  run root $com send-bit 0
  check "$what: the far end got ${got:-nothing}, then the next run's frame" log_is "${got}4940410d"
done <<CASES
a mark before the first line, CRLF lines|file|\xef\xbb\xbfsend-bit 1\r\nsend-bit 2\r\n|$com -|0|ok\nok|4940420d4940440d|^\$
a mark alone|file|\xef\xbb\xbf|$com -|0|||^\$
a mark before the second line is no mark to skip|file|send-bit 1\n\xef\xbb\xbfsend-bit 2\n|$com -|2|ok\nerror unknown action .*|4940420d|unknown action
a mark before the first line, --json|file|\xef\xbb\xbfsend-bit 1\n|--json $com -|0|\{"action":"send-bit".*|4940420d|^\$
a directory|directory||$com -|6|||^tolvo_serial_io: cannot read standard input: Is a directory\$
a directory, --json|directory||--json $com -|6|\{"error":"cannot read standard input: Is a directory","reason":"unreadable input","com":64\}||cannot read standard input
non-blocking input, each line after the frame of the one before|late|send-bit 1\nsend-bit 2\n|$com -|0|ok\nok|4940420d4940440d|^\$
an I/O error after a line, the cut line after it not run|pty|send-bit 1\nsend-bit 2|$com -|6|ok|4940420d|^tolvo_serial_io: cannot read standard input after line 1: Input/output error\$
CASES

echo "--- the README's recipe: socat and tools/play_module.sh"
stop_far
socat pty,rawer,link=$dev,group=dialout,perm=0660 EXEC:"$root/tools/play_module.sh" 2>"$work/frames" &
socat_pid=$!
wait_until $limit test -e $dev || fail "socat made no $dev"
run "$member" $com send-bit 1 read --wait 3000
check "as a user in dialout: play_module's reply 05 CR" said 0 '05\r' '^$'
wait_until $limit eval '[ $(grep -c "^frame:" "$work/frames") -ge 2 ]'
check "play_module saw the frames I @ B and I" test "$(cat "$work/frames")" = $'frame: I@B\nframe: I'
kill "$socat_pid"; wait "$socat_pid" 2>/dev/null

echo "--- a port that cannot be opened: exit 3, the reason, nothing sent"
start_far
run root 33 send-byte 1
check "missing port COM 33: exit 3, absent" said 3 "" \
  "^tolvo_serial_io: cannot open COM 33 \(/dev/ttyUSB0\): absent, no such device; is the adapter plugged in\? tolvo_serial_ports lists"
run root --json 33 send-byte 1
check "missing port COM 33, --json: exit 3, reason absent" eval '[ "$code" = 3 ] && json_failure absent'
run "$outsider" $com send-byte 1
check "not permitted, a user outside dialout: exit 3, join dialout" said 3 "" \
  "^tolvo_serial_io: cannot open COM 64 \(/dev/ttyUSB31\): not permitted: join the group dialout \(sudo usermod -aG dialout \"\\\$USER\"\), then log in again$"
run "$outsider" --json $com send-byte 1
check "not permitted, --json: exit 3, reason not permitted" eval '[ "$code" = 3 ] && json_failure "not permitted"'
check "not permitted: nothing sent" nothing_sent

echo "--- the user's network-ports: told when it is there and cannot be read, not when that cannot be known"
# As a user in dialout, since root reads every file; HOME and the system
# file's root are the run's own. Each row takes the user's right to one part
# of the path to the file.
start_far
while IFS='|' read -r what unreadable told; do
  rm -rf "$work/conf"
  mkdir -p "$work/conf/home/.config/tolvo-serial-sample" "$work/conf/root"
  echo "100 tcp://127.0.0.1:9" >"$work/conf/home/.config/tolvo-serial-sample/network-ports"
  chmod -R a+rX "$work/conf"
  chmod 000 "$work/conf/home/$unreadable"
  : >"$work/log"
  runuser -u "$member" -- env -u XDG_CONFIG_HOME HOME="$work/conf/home" TOLVO_NETWORK_PORTS_ROOT="$work/conf/root" \
    "$io" $com send-bit 0 >"$work/out" 2>"$work/err"
  code=$? out=$(cat "$work/out") err=$(cat "$work/err")
  if [ -n "$told" ]; then
    check "$what: exit 0, the file and why on stderr" said 0 "" \
      "^$work/conf/home/.config/tolvo-serial-sample/network-ports: cannot be read: $told"
  else
    check "$what: exit 0, nothing on stderr" said 0 "" '^$'
  fi
  check "$what: the far end got the frame" log_is 4940410d
done <<'CASES'
~/.config cannot be searched (whether the file is there cannot be known)|.config|
the program's directory is there and cannot be searched|.config/tolvo-serial-sample|its directory cannot be searched \(Permission denied\)
the file is there and cannot be read|.config/tolvo-serial-sample/network-ports|Permission denied
CASES
rm -rf "$work/conf"
# Not a serial port at the COM number's path, each the reason "not a device":
# among them character devices no tty driver has, held by other programs
# (this one's sleep) as /dev/null always is.
stop_far
sleep 600 </dev/null &
null_holder=$!
# So is a tty that is no port (the run's own terminal, a maker of ptys); a
# node of the serial driver's major number beyond the ports the kernel has
# (the first minor number after the last it lists) has no port behind it.
serial_last=$(awk '$3 == 4 && $5 == "serial" { n = split($4, r, "-"); print r[n] }' /proc/tty/drivers | sort -n | tail -1)
while IFS='|' read -r what make state reason; do
  rm -rf "$dev"
  eval "$make" || { echo "  (skipped: $what)"; continue; }
  run root $com send-byte 1
  check "$what at the port's path: exit 3, $state" said 3 "" \
    "^tolvo_serial_io: cannot open COM 64 \(/dev/ttyUSB31\): $state\$"
  run root --json $com send-byte 1
  check "$what at the port's path, --json: reason ${reason:-not a device}" eval \
    '[ "$code" = 3 ] && json_failure "${reason:-not a device}"'
done <<'CASES'
/dev/null|ln -s /dev/null "$dev"|not a serial device: no tty driver has the character device 1:3
/dev/zero|ln -s /dev/zero "$dev"|not a serial device: no tty driver has the character device 1:5
a regular file|: >"$dev"|not a device
a FIFO|mkfifo "$dev"|not a device
a directory|mkdir "$dev"|not a device
/dev/tty's node|mknod "$dev" c 5 0|not a serial device: the terminal alias /dev/tty
/dev/ptmx's node|mknod "$dev" c 5 2|not a serial device: the system tty /dev/ptmx
a ttyS node beyond the serial driver's ports|[ -n "$serial_last" ] && [ "$serial_last" -lt 255 ] && mknod "$dev" c 4 $((serial_last + 1))|no UART; the kernel has no port behind the node|no UART
CASES
kill "$null_holder"; wait "$null_holder" 2>/dev/null
rm -rf "$dev"
start_far

mkdir -p "$work/home"
printf 'pu minit\npu mreset\n' >"$work/home/.minirc.dfl"
: >"$work/log"
# A keyboard that stays silent: script passes the end of /dev/null on as ^D,
# which minicom would send down the line.
mkfifo "$work/keys"
exec 7<>"$work/keys"
HOME=$work/home TERM=xterm LC_ALL=C script -qfec "minicom -D $dev" /dev/null <&7 >"$work/minicom.out" 2>&1 7>&- &
script_pid=$!
if wait_until $limit grep -q 'Press CTRL-A Z' "$work/minicom.out" && wait_until $limit test -s "$lock"; then
  minicom=$(tr -d ' ' <"$lock")
  run root $com send-byte 1 read
  check "held by minicom, as root: exit 3, held by minicom (PID $minicom)" said 3 "" \
    "^tolvo_serial_io: cannot open COM 64 \(/dev/ttyUSB31\): held by minicom \(PID $minicom\); end that program"
  run "$member" $com send-byte 1
  # A normal user cannot see root's descriptors; the lock file names minicom.
  check "held by minicom, as a user: exit 3, the lock file names minicom" said 3 "" \
    "held: /var/lock/LCK..ttyUSB31 names minicom \(PID $minicom\); end that program"
  run "$member" --json $com read
  check "held by minicom, --json: exit 3, reason held" eval '[ "$code" = 3 ] && json_failure held'
  check "held by minicom: its lock file left alone" test "$(tr -d ' ' <"$lock")" = "$minicom"
  kill -9 "$minicom" 2>/dev/null
  exec 7>&-
  wait "$script_pid" 2>/dev/null
  minicom=
  rm -f "$lock"
  check "held by minicom: nothing sent" nothing_sent
else
  fail "minicom did not take the port: $(tr -cd '[:print:]\n' <"$work/minicom.out" | tail -2)"
  kill "$script_pid"
fi

echo "--- bad arguments: exit 2, the problem and the usage line, nothing opened or sent"
start_far
usage='usage: tolvo_serial_io \[--json\] \[--trace\] COM ACTION\.\.\.'
while IFS='|' read -r args message; do
  eval "set -- $args"
  run root "$@"
  check "bad arguments ($args): exit 2, '$message'" said 2 "" "^tolvo_serial_io: $message[^"$'\n'"]*"$'\n'"$usage"
done <<'CASES'
|no COM number given
0 read|'0' is no COM number \(1-128\)
129 read|'129' is no COM number \(1-128\)
COMx read|'COMx' is no COM number \(1-128\)
64|no action given for COM 64
64 send-byte|send-byte: no VALUE given
64 send-byte 256|send-byte: '256' is no byte value \(0-255, or 0x00-0xff\)
64 send-byte 0x100|send-byte: '0x100' is no byte value
64 send-byte -1|send-byte: '-1' is no byte value
64 send-byte 0x|send-byte: '0x' is no byte value
64 send-byte 12abc|send-byte: '12abc' is no byte value
64 send-bit|send-bit: no BIT given
64 send-bit 8|send-bit: '8' is no bit number \(0-7\)
64 send-bit -1|send-bit: '-1' is no bit number
64 read --wait|read: --wait needs MS
64 read --wait 60001|read: --wait '60001' is no time in milliseconds \(0-60000\)
64 read --wait=x|read: --wait 'x' is no time in milliseconds
64 --input send-byte 1|--input belongs right after send-byte VALUE
64 send-byte 1 --wait 5|--wait belongs right after read
64 blink|unknown action 'blink'
64 send-byte 1 send-bit 9|send-bit: '9' is no bit number
64 read send-byte 3 $'\e[2J'|unknown action '\\x1b\[2J'
64 --jsn read|unknown option '--jsn' \(--json, --trace, --help, --version\)
--jsn 64 read|unknown option '--jsn'
64 read -x|unknown option '-x'
-- 64 --json read|unknown action '--json'
64 send-byte 0201|send-byte: '0201' has a leading zero: numbers are decimal and written without one
64 send-byte 00|send-byte: '00' has a leading zero
64 send-bit 07|send-bit: '07' has a leading zero
064 read|'064' has a leading zero
COM064 read|'COM064' has a leading zero
64 read --wait 0100|read: --wait '0100' has a leading zero
64 read --until-cr --until-cr|--until-cr belongs right after read
64 send-bit 1 --until-cr|--until-cr belongs right after read
64 send-bit 1 -|- \(the actions from standard input\) stands alone after COM
CASES
run root --json $com send-bit 9
bad_json_ok() {
  python3 - "$work/out" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
ok = len(lines) == 1 and json.loads(lines[0]) == \
    {"error": "send-bit: '9' is no bit number (0-7)", "reason": "bad arguments", "com": 64}
print("    got", lines) if not ok else None
sys.exit(0 if ok else 1)
PY
}
check "bad arguments, --json: exit 2, the problem as a JSON line too" eval '[ "$code" = 2 ] && bad_json_ok' 
check "bad arguments: nothing sent, also when the actions before the bad one were good" nothing_sent
check "bad arguments: no lock file left" no_lock_left

: >"$work/log"
run root --help
check "--help: exit 0, the usage on stdout" eval '[ "$code" = 0 ] && [[ "$out" == "Usage: tolvo_serial_io [--json] [--trace] COM ACTION..."* ]]'
run root 64 send-bit 2 --help
check "--help wins over actions: nothing sent" eval '[ "$code" = 0 ] && nothing_sent'
: >"$work/log"
run root COM64 send-bit 6
check "COM64 is COM 64" eval '[ "$code" = 0 ] && log_is 4944400d'
: >"$work/log"
run root -- $com send-byte 0x0f send-bit 0
check "-- ends the options; 0x0f and 0 are no leading zeros" eval '[ "$code" = 0 ] && log_is 4f404f0d4940410d'
stop_far

echo "cli: $passes passed, $failures failed"
[ "$failures" = 0 ]
