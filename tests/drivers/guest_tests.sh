#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs inside the test guest, on the host's own binaries: the port table on
# the real drivers (8250 on ISA and PCI, ftdi_sio, cdc_acm), the port list, and
# the dialog under Xvfb. The host reacts to the "@@" lines (unplugging and
# plugging back the USB adapter) and checks the far ends' logs.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
probe=$TOLVO_PROBE out=$TOLVO_OUT
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

# The probe's "key value" line for key.
value() { sed -n "s/^$1 //p" <<<"$2" | head -1; }

# The dialog presses "Lesen" up to three times, as the far end may be late
# under emulation: it showed the reply at the last, and nothing else before.
replied() {
  local shown
  shown=$(sed -n "s/^$1 //p" <<<"$2")
  [ "$(tail -1 <<<"$shown")" = "05<CR>" ] && ! grep -qvxE '05<CR>|Keine Daten!' <<<"$shown"
}

# A real CDC-ACM device: a gadget on the dummy host controller, whose far
# end (ttyGS0) the module player answers from inside the guest.
acm_gadget() {
  local g=/sys/kernel/config/usb_gadget/rig
  [ -d /sys/kernel/config/usb_gadget ] || return 1
  mkdir -p $g/strings/0x409 $g/configs/c.1 $g/functions/acm.usb0 || return 1
  echo 0x1d6b >$g/idVendor; echo 0x0104 >$g/idProduct
  echo RIG-ACM-1 >$g/strings/0x409/serialnumber
  echo rig >$g/strings/0x409/manufacturer; echo "rig acm" >$g/strings/0x409/product
  ln -s $g/functions/acm.usb0 $g/configs/c.1/
  ls /sys/class/udc | head -1 >$g/UDC || return 1
  for _ in $(seq 600); do [ -e /dev/ttyACM0 ] && [ -e /dev/ttyGS0 ] && break; sleep 0.1; done
  [ -e /dev/ttyACM0 ] || return 1
  # As on the host: socat holds the tty, the player talks through pipes.
  socat /dev/ttyGS0,rawer EXEC:"bash $here/../../tools/play_module.sh" 2>"$out/far-acm.log" &
}

echo "@@phase checks"
com_ports=(2 5 33)
if acm_gadget; then com_ports+=(65); else echo "note: no CDC-ACM gadget in this kernel"; fi

# The probe asks the driver on the table's own descriptor: a second open of
# the tty would raise DTR and RTS again, whatever the table left them.
echo "--- round trips at 9600 8N1, DTR and RTS on"
for com in "${com_ports[@]}"; do
  r=$("$probe" roundtrip "$com")
  echo "$r" | sed "s/^/COM$com: /"
  check "COM$com opens" [ "$(value opened "$r")" = 1 ]
  check "COM$com driver holds 9600 both ways, 8N1, without flow control" \
    [ "$(value speed "$r")/$(value ispeed "$r") $(value frame "$r") $(value flow "$r")" = "9600/9600 8N1 none" ]
  check "COM$com DTR and RTS on" [ "$(value modem "$r")" = "dtr=1 rts=1" ]
  check "COM$com the module's reply" [ "$(value reply "$r")" = "05<CR>" ]
done

echo "--- /dev/ttyS2 and ttyS3: nodes without a UART"
for com in 3 4; do
  node=/dev/ttyS$((com - 1))
  check "$node is there, sysfs type 0" [ -c "$node" -a "$(cat /sys/class/tty/ttyS$((com - 1))/type)" = 0 ]
  check "COM$com: CreateFileA says no such port" [ "$(value error "$("$probe" openerror "$com")")" = 2 ]
done

# The line as the driver holds it after "speed": both speeds, the frame.
held() { echo "$(value speed "$1")/$(value ispeed "$1") $(value frame "$1")"; }

echo "--- speeds the UART cannot make are refused"
check "COM2 (16550) at 250000: refused" [ "$(value opened "$("$probe" speed 2 250000)")" = 0 ]
# Each open sets the input's speed too: the kernel's input bits, left by a
# custom or a refused rate, would otherwise keep the input at that rate.
r=$("$probe" speed 2 115200)
check "COM2 (16550) at 115200 after the refusal: opens, 115200 both ways (said: $(held "$r"))" \
  [ "$(value opened "$r") $(held "$r")" = "1 115200/115200 8N1" ]
r=$("$probe" speed 2 50)
check "COM2 (16550) at 50, its lowest standard rate: opens, 50 both ways" \
  [ "$(value opened "$r") $(held "$r")" = "1 50/50 8N1" ]
check "COM33 (FTDI) at 250000: opens" [ "$(value opened "$("$probe" speed 33 250000)")" = 1 ]
r=$("$probe" speed 33 9600)
check "COM33 (FTDI) at 9600 after 250000: 9600 both ways (said: $(held "$r"))" [ "$(held "$r")" = "9600/9600 8N1" ]
# ftdi_sio and the 8250 write back both speeds from the rate they made;
# cdc_acm keeps what it was given, as a pty does, and so shows an input
# left behind.
if [[ " ${com_ports[*]} " == *" 65 "* ]]; then
  check "COM65 (CDC-ACM) at 250000: opens" [ "$(value opened "$("$probe" speed 65 250000)")" = 1 ]
  r=$("$probe" speed 65 9600)
  check "COM65 (CDC-ACM) at 9600 after 250000: 9600 both ways (said: $(held "$r"))" [ "$(held "$r")" = "9600/9600 8N1" ]
fi
r=$("$probe" roundtrip 2)
check "COM2 afterwards back at 9600 8N1 and answering" [ "$(value frame "$r") $(value reply "$r")" = "8N1 05<CR>" ]

# The 16550 makes parity, mark and space and two stop bits: the settings
# check lets them through, and the driver holds them as asked (QEMU's trace
# shows the UART set so, "parity='E' data=7 stop=2"). ComOpen's codes:
# parity 0 none, 1 even, 2 odd, 3 space, 4 mark; stop bits 0 one, 2 two.
echo "--- frames on the 16550"
while read -r parity stop bits want; do
  r=$("$probe" speed 2 9600 "$parity" "$stop" "$bits")
  check "COM2 (16550) at 9600 $want: opens, the driver holds it (said: $(held "$r"))" \
    [ "$(value opened "$r") $(held "$r")" = "1 9600/9600 $want" ]
done <<'FRAMES'
1 2 7 7E2
2 0 8 8O1
4 2 8 8M2
3 0 7 7S1
FRAMES

echo "--- ComDetectPorts on the real nodes"
detected=$("$probe" detect)
echo "$detected"
want="COM1 2"$'\n'"COM2 1"$'\n'"COM5 1"$'\n'"COM33 1"
[[ " ${com_ports[*]} " == *" 65 "* ]] && want+=$'\n'"COM65 1"
check "console held (2), the UARTs and adapters there (1), ttyS2/ttyS3 absent (0)" \
  [ "$(grep ^COM <<<"$detected")" = "$want" ]

echo "--- the port list"
if [ -x "$TOLVO_PORTS" ]; then
  list=$("$TOLVO_PORTS" 2>&1)
  echo "$list"
  check "port list: ttyS2 has no UART" grep -qiE 'ttyS2.*no UART|COM 3.*no UART' <<<"$list"
  check "port list: ttyS1 free" grep -qE 'ttyS1\b.*free' <<<"$list"
  check "port list: ttyUSB0 free" grep -qE 'ttyUSB0\b.*free' <<<"$list"
fi

if [ -x "${TOLVO_IO:-}" ]; then
  echo "--- tolvo_serial_io on the 16550 (COM2) and the FTDI adapter (COM33)"
  for com in 2 33; do
    # A wait long enough for the far end under emulation; the far end's log
    # on the host shows the frame.
    r=$("$TOLVO_IO" $com send-byte 0x5a read --wait 3000 2>&1); code=$?
    check "tolvo_serial_io COM$com: send-byte and read, exit 0, the reply 05 CR (said: $r)" \
      [ "$code" = 0 -a "$r" = '05\r' ]
  done
  # A run killed by SIGKILL, which cannot clear the port's exclusive mark
  # (TIOCEXCL) as its close would: the adapter's tty loses the mark with its
  # last close, and a user who is not root has it at once. A pty keeps it
  # while its master is open (the command line tells that case apart).
  has_open() { local f; for f in /proc/$1/fd/*; do [ "$(readlink "$f")" != "$2" ] || return 0; done; return 1; }
  "$TOLVO_IO" 33 read --wait 60000 >/dev/null 2>&1 &
  io_pid=$!
  # Looked at only once the program has the port open: a look before would
  # be a holder that the program's open refuses.
  for _ in $(seq 600); do has_open "$io_pid" /dev/ttyUSB0 && break; sleep 0.1; done
  for _ in $(seq 600); do [ "$(value exclusive "$("$probe" exclusive /dev/ttyUSB0)")" = 1 ] && break; sleep 0.1; done
  check "tolvo_serial_io COM33 holds the port marked exclusive" \
    [ "$(value exclusive "$("$probe" exclusive /dev/ttyUSB0)")" = 1 ]
  kill -KILL "$io_pid"; wait "$io_pid" 2>/dev/null
  check "COM33 after tolvo_serial_io was killed (SIGKILL): no exclusive mark left" \
    [ "$(value exclusive "$("$probe" exclusive /dev/ttyUSB0)")" = 0 ]
  check "a pty's slave closed while its master stays open: the mark stays" \
    [ "$(value exclusive "$("$probe" exclusive pty)")" = 1 ]
  if command -v setpriv >/dev/null; then
    chmod 666 /dev/ttyUSB0
    r=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$TOLVO_IO" 33 send-byte 0x5a read --wait 3000 2>&1); code=$?
    check "COM33 after the SIGKILL, as a user who is not root: exit 0, the reply 05 CR (said: $r)" \
      [ "$code" = 0 -a "$r" = '05\r' ]
  fi
  # The adapter unplugged during a read's wait: the wait ends at once, exit 4,
  # instead of running its 60 s out. The wait has begun once the program has
  # the port open (the request follows the open at once; its lock file comes
  # before the open, and an unplug then, on a loaded machine, met no device
  # to open); the reply comes before the unplug or not at all, either way the
  # port goes away within the wait.
  "$TOLVO_IO" 33 read --wait 60000 >"$out/io-unplug.out" 2>&1 &
  io_pid=$!
  for _ in $(seq 600); do has_open "$io_pid" /dev/ttyUSB0 && break; sleep 0.1; done
  echo "@@unplug"
  wait "$io_pid"; code=$?
  check "tolvo_serial_io COM33 unplugged during read --wait 60000: exit 4 at once (said: $(cat "$out/io-unplug.out"))" \
    [ "$code" = 4 ]
  check "tolvo_serial_io COM33 unplugged: its lock file gone" [ ! -e /var/lock/LCK..ttyUSB0 ]
  echo "@@replug"
  for _ in $(seq 600); do stty -F /dev/ttyUSB0 >/dev/null 2>&1 && break; sleep 0.1; done
fi

echo "--- USB adapter unplugged while held, then plugged back"
for mode in calls quiet; do
  # Its "@@" lines reach the host as they come: the host unplugs on them.
  r=$("$probe" replug 33 "$mode" | tee /proc/self/fd/2)
  if [ "$mode" = calls ]; then
    check "$mode: the dead descriptor is let go at the first call" [ "$(value let-go "$r")" = yes ]
    slowest=$(value dead-calls "$r" | awk '{print $3}')
    # Any bound far below a 30 s drain tells; a loose one never fails by chance.
    check "$mode: every call on the dead port returns at once (slowest ${slowest} ms)" [ "${slowest:-9999}" -lt 1000 ]
  fi
  check "$mode: COM33 connects again after the replug" [ "$(value reopened "$r")" = 1 ]
  check "$mode: and reaches the adapter (reply)" [ "$(value reply-after "$r")" = "05<CR>" ]
done
# The quiet replug left the adapter at ttyUSB1 (our dead descriptor still
# held ttyUSB0 when it came back): once more, with nothing holding it.
echo "@@unplug"
for _ in $(seq 300); do [ -e /dev/ttyUSB1 ] || break; sleep 0.1; done
echo "@@replug"
# Back once the node opens (stty opens it without waiting for carrier).
for _ in $(seq 600); do stty -F /dev/ttyUSB0 >/dev/null 2>&1 && break; sleep 0.1; done
check "port list after the replugs: ttyUSB0 free again" grep -qE 'ttyUSB0\b.*free' <<<"$("$TOLVO_PORTS" 2>&1)"

if [ -x "$TOLVO_DIALOG" ]; then
  echo "@@phase dialog"
  Xvfb :5 -screen 0 640x480x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 600); do [ -e /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
  export DISPLAY=:5
  for com in 33 2; do
    extra=; [ $com = 33 ] && extra=replug
    r=$("$TOLVO_DIALOG" $com "$out/dialog-com$com.png" $extra 2>"$out/dialog-com$com.err" | tee /proc/self/fd/2)
    check "dialog COM$com: Verbinden says *** ok ***" [ "$(value status "$r")" = "*** ok ***" ]
    check "dialog COM$com: Lesen shows the reply" replied read "$r"
    if [ $com = 33 ]; then
      # At once: not held by the dead device (a tty's close may wait 30 s for
      # its output to drain).
      # A click takes the dialog's 100 ms reply wait; under emulation on a
      # loaded machine one took 203 ms: hence the loose bound.
      check "dialog COM$com: buttons on the unplugged port return at once (slowest $(value dead-clicks-slowest-ms "$r") ms)" \
        [ "$(value dead-clicks-slowest-ms "$r")" -lt 2000 ]
      check "dialog COM$com: Verbinden after the replug says *** ok ***" [ "$(value status-after-replug "$r")" = "*** ok ***" ]
      check "dialog COM$com: Lesen after the replug shows the reply" replied read-after-replug "$r"
    fi
    check "dialog COM$com: the close box frees the port" [ "$(value closed "$r")" = "port freed" ]
    check "dialog COM$com: no assert, nothing on stderr" [ "$(value complaints "$r")" = 0 -a ! -s "$out/dialog-com$com.err" ]
  done
  kill "$xvfb_pid" 2>/dev/null
fi
echo "@@phase end"
echo "guest checks: $passes passed, $failures failed"
[ "$failures" = 0 ]
