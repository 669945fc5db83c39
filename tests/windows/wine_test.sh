#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build under Wine, on the display in $DISPLAY, inside a mount
# namespace whose /dev has no serial nodes (sandbox.sh). COM ports are ptys
# mapped through Wine's registry: COM1 is the dialog's module, played here;
# COM2 and COM3 are joined to each other for the port table's own test; COM4
# and up are absent.
# Usage: wine_test.sh WINDOWS_BUILD_DIR [SCREENSHOT.png]
set -uo pipefail
source "$(dirname "$0")/wine_env.sh" "$@"
build=$(cd "$1" && pwd) shot=${2:-}
app=$build/app/tolvo_serial_sample.exe probe=$build/tests/windows/win_probe.exe
die() {
  echo "FAIL: $*"
  # what Wine said, which is all there is to go on
  [ ! -s "$work/wine.err" ] || tail -n 20 "$work/wine.err" | sed 's/^/  wine: /'
  exit 1
}
wine_run() { wine "$@" 2>>"$work/wine.err"; }
# Polls COMMAND until it succeeds, for at most LIMIT seconds: generous, for
# Wine on a loaded 2-core machine; an idle one never comes near them.
wait_until() {  # wait_until LIMIT COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}
limit=120

ls /dev/ttyS* >/dev/null 2>&1 && die "the sandbox still has /dev/ttyS* nodes"
wine wineboot -i >/dev/null 2>&1 || die "wineboot"
wineserver -w
ls "$WINEPREFIX/dosdevices" | grep -qi '^com' && die "Wine mapped COM ports of its own: $(ls "$WINEPREFIX/dosdevices")"

# The module's line (COM1 and its far end) and the table's pair (COM2-COM3).
socat pty,rawer,link="$work/com1" pty,rawer,link="$work/far" & pids+=($!)
socat pty,rawer,link="$work/com2" pty,rawer,link="$work/com3" & pids+=($!)
wait_until $limit test -e "$work/com1" -a -e "$work/far" -a -e "$work/com2" -a -e "$work/com3" ||
  die "socat made no ptys"
# All three in one start of Wine, right after the wineserver above has ended:
# under Wine 10, one "reg add" a port, run three times in a row, failed now
# and then on the third (its cause not found; each start of Wine while the
# last one's server may still be going down is another chance of it).
{
  echo 'REGEDIT4'
  echo
  echo '[HKEY_LOCAL_MACHINE\Software\Wine\Ports]'
  for n in 1 2 3; do echo "\"COM$n\"=\"$(readlink -f "$work/com$n")\""; done
} >"$work/ports.reg"
wine_run reg import "Z:$work/ports.reg" >/dev/null || die "registry entries for COM1-COM3"
wineserver -w  # the port mapping is read when Wine next starts

# Who holds a pty slave, socat aside: by its number and its devpts
# instance, for another instance (a container's, another test's private
# /dev/pts) numbers its ptys from 0 too, and its pty of the same number is
# not ours.
holders() {
  local node; node=$(stat -L -c %d:%t:%T "$1")
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(stat -L -c %d:%t:%T "$fd" 2>/dev/null)" = "$node" ] || continue
    local pid=${fd#/proc/}; pid=${pid%%/*}
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = socat ] || echo "$pid"
  done | sort -u
}

# The line's input and output speed as the kernel holds them (TCGETS2).
# stty reads them through the old termios, which has no number for a speed
# set as one (BOTHER with c_ospeed, as newer Wine sets it): it says 0 there.
line_speeds() {
  python3 -c 'import fcntl, os, struct, sys
# struct termios2: four flag words, c_line, 19 c_cc, c_ispeed, c_ospeed
size = struct.calcsize("4I B 19s 2I")
TCGETS2 = (2 << 30) | (size << 16) | (ord("T") << 8) | 0x2A
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
t = struct.unpack("4I B 19s 2I", fcntl.ioctl(fd, TCGETS2, bytes(size)))
print(t[6], t[7])' "$1"
}

echo "--- the port table's Windows build"
mkfifo "$work/go"
exec 5<>"$work/go"
wine_run "$build/tests/windows/comtools_wine_test.exe" <&5 >"$work/table.out" & table=$!
wait_until $limit grep -q '^HOLD' "$work/table.out"
if grep -q '^HOLD' "$work/table.out"; then
  settings=$(stty -a -F "$(readlink -f "$work/com2")")
  speeds=$(line_speeds "$(readlink -f "$work/com2")")
  check "COM2 opened by the table runs at 9600 baud both ways (got $speeds)" test "$speeds" = "9600 9600"
  flags=$(tr ' ;' '\n\n' <<<"$settings")
  for want in cs8 -parenb -cstopb -icanon -echo -opost -crtscts -ixon -icrnl -isig; do
    check "COM2 opened by the table has $want" grep -qx -- "$want" <<<"$flags"
  done
else
  fail "the table test never opened COM2"
fi
echo >&5
wait "$table"; code=$?
sed 's/^/  /' "$work/table.out"
check "the table test passed under Wine" test "$code" = 0

echo "--- the dialog"
exec 3<>"$work/far"
expect_line() {  # expect_line WHAT HEXBYTES COUNT
  local got; got=$(timeout $limit head -c "$3" <&3 | od -An -tx1 | tr -d ' \n')
  check "$1 (got '$got')" test "$got" = "$2"
}
# Each click is a SendMessage: the handler, and any write, is done when the
# probe returns; half a second covers the pty passing the bytes on. A byte
# later still is read by the next expect_line, which then fails.
nothing_on_line() {
  local got; got=$(timeout 0.5 head -c 1 <&3 | od -An -tx1 | tr -d ' \n')
  check "$1" test -z "$got"
}
text_of() { wine_run "$probe" text "$1" | tr -d '\r'; }

wine_run "$app" >"$work/app.out" & apppid=$!
pids+=($apppid)
wine_run "$probe" wait >/dev/null || die "the dialog did not appear"
# The layout, once the dialog has settled (shown, then laid out).
layout() { wine_run "$probe" layout | tr -d '\r' >"$work/$1"; }
wait_until $limit layout layout.out; code=$?
sed 's/^/  /' "$work/layout.out"
check "all 21 controls at their places, whole and apart" test "$code" = 0
check "the status shows _ before any connect" test "$(text_of 1008)" = _

wine_run "$probe" click 1003
nothing_on_line "before a connect the bit Senden sends nothing"

wine_run "$probe" click 1007
check "Verbinden on COM1 shows *** ok ***" test "$(text_of 1008)" = '*** ok ***'
check "the program holds COM1" test -n "$(holders "$work/com1")"

wine_run "$probe" click 1003
expect_line "bit Senden with bit 0 sends I @ A CR" 4940410d 4
wine_run "$probe" spin 1004 5
wine_run "$probe" click 1003
expect_line "bit Senden with bit 5 sends I B @ CR" 4942400d 4
wine_run "$probe" click 1024
expect_line "byte Senden with nothing ticked sends O @ @ CR" 4f40400d 4
for id in 1031 1009 1023; do wine_run "$probe" check "$id"; done
wine_run "$probe" click 1024
expect_line "byte Senden with Eingang, 7 and 0 ticked sends I H A CR" 4948410d 4

printf 'stale' >&3
# The pty hands the bytes on in the background: Lesen must find them queued.
queued() {
  python3 -c 'import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
n = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
sys.exit(n < int(sys.argv[2]))' "$(readlink -f "$work/com1")" "$1"
}
wait_until $limit queued 5 || fail "the stale bytes never reached COM1"
( req=$(timeout $limit head -c 2 <&3 | od -An -tx1 | tr -d ' \n'); echo "$req" >"$work/request"
  [ "$req" = 490d ] && printf '12\r' >&3 ) &
responder=$!
wine_run "$probe" click 1028
wait "$responder"
check "Lesen sends I CR" test "$(cat "$work/request")" = 490d
check "Lesen shows the reply 1 2 CR, not what was queued before" test "$(text_of 1029)" = '12\r'
if [ -n "$shot" ]; then
  import -window root "$work/root.png" && convert "$work/root.png" -trim +repage "$shot" ||
    fail "screenshot"
fi

wine_run "$probe" click 1028
check "Lesen without an answer shows Keine Daten!" test "$(text_of 1029)" = 'Keine Daten!'
expect_line "the second Lesen sends I CR too" 490d 2

wine_run "$probe" spin 1005 5
wine_run "$probe" click 1007
check "Verbinden on absent COM5 shows Kann Port nicht öffnen" test "$(text_of 1008)" = 'Kann Port nicht öffnen'
released() { [ -z "$(holders "$work/com1")" ]; }
wait_until $limit released
check "the failed connect gave up COM1" released
wine_run "$probe" click 1028
check "Lesen while not connected leaves the field as it was" test "$(text_of 1029)" = 'Keine Daten!'
nothing_on_line "while not connected nothing is sent"

wine_run "$probe" spin 1005 1
wine_run "$probe" click 1007
check "Verbinden on COM1 again shows *** ok ***" test "$(text_of 1008)" = '*** ok ***'
wine_run "$probe" close
ended() { ! kill -0 "$apppid" 2>/dev/null; }
if ! wait_until $limit ended; then
  fail "the program still runs $limit s after WM_CLOSE"
else
  wait "$apppid"; code=$?
  check "WM_CLOSE ends the program with exit code 0 (got $code)" test "$code" = 0
fi
check "the ended program freed COM1" test -z "$(holders "$work/com1")"
check "the program printed nothing" test ! -s "$work/app.out"

echo "--- tolvo_serial_io.exe, the console program, on COM1"
io=$build/cli/tolvo_serial_io.exe
wine "$io" 1 send-byte 0x81 --input >"$work/io.out" 2>"$work/io.err"; code=$?
check "send-byte 0x81 --input: exit 0 (got $code)" test "$code" = 0
expect_line "send-byte 0x81 --input sends I H A CR" 4948410d 4
( req=$(timeout $limit head -c 2 <&3 | od -An -tx1 | tr -d ' \n'); echo "$req" >"$work/request"
  [ "$req" = 490d ] && printf '12\r' >&3 ) &
responder=$!
# A wait that a loaded machine's shell answers in.
wine "$io" 1 read --wait 2000 >"$work/io.out" 2>"$work/io.err"; code=$?
wait "$responder"
check "read sends I CR" test "$(cat "$work/request")" = 490d
check "read prints the reply 12 CR escaped, exit 0 (got $code: $(tr -d '\r' <"$work/io.out"))" \
  test "$code" = 0 -a "$(tr -d '\r' <"$work/io.out")" = '12\r'
wine "$io" 1 read >"$work/io.out" 2>"$work/io.err"; code=$?
check "read without an answer: exit 1 and no reply on stderr (got $code)" \
  bash -c "test $code = 1 && grep -q 'no reply' '$work/io.err'"
expect_line "that read sends I CR too" 490d 2
wine "$io" 5 send-byte 1 >"$work/io.out" 2>"$work/io.err"; code=$?
check "absent COM5: exit 3 and absent on stderr (got $code)" \
  bash -c "test $code = 3 && grep -q 'cannot open COM5: absent' '$work/io.err'"
nothing_on_line "nothing is sent for an absent port"

echo "--- the dialog at 144 DPI (150 %)"
wine_run reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null
wineserver -w  # read at Wine's next start
wine_run "$app" >>"$work/app.out" & apppid=$!
pids+=($apppid)
wine_run "$probe" wait >/dev/null || die "the dialog did not appear at 144 DPI"
wait_until $limit layout layout144.out; code=$?
sed 's/^/  /' "$work/layout144.out"
check "at 144 DPI the dialog says so" grep -q 'dialog at 144 DPI' "$work/layout144.out"
check "at 144 DPI all 21 controls at their places, grown by 1.5, whole and apart" test "$code" = 0
if [ -n "$shot" ]; then
  import -window root "$work/root.png" && convert "$work/root.png" -trim +repage "${shot%.png}-144dpi.png" ||
    fail "screenshot at 144 DPI"
fi
wine_run "$probe" close
wait_until $limit ended
wait "$apppid"; code=$?
check "at 144 DPI WM_CLOSE ends the program with exit code 0 (got $code)" test "$code" = 0

echo "--- what a screen reader hears"
wine_run "$build/tests/windows/accessible_names_probe.exe" | tr -d '\r' >"$work/names.out"; code=${PIPESTATUS[0]}
sed 's/^/  /' "$work/names.out"
check "the spin controls are named COM and Ausgangs-Bit, the read field Eingänge" test "$code" = 0

echo "wine test: $passes passed, $failures failed"
[ "$failures" = 0 ]
