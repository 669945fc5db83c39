#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs inside the ARM test guest (busybox sh), on the arm64 and the armhf
# package's programs and driver_probe: the PL011 (ttyAMA0, COM 97) on its
# real driver, amba-pl011. Mode "ports": the port free, its far end the
# module player on the host; "console": the kernel's console on it. The host
# checks the far end's log for the "@@frame" lines and QEMU's trace of the
# PL011's registers.
. /tests/support/checks.sh
mode=$1
node=/dev/ttyAMA0

# The probe's "key value" line for KEY, from TEXT.
value() { printf '%s\n' "$2" | sed -n "s/^$1 //p" | head -1; }
# The line as the driver holds it after "speed" or "roundtrip": both speeds, the frame.
held() { echo "$(value speed "$1")/$(value ispeed "$1") $(value frame "$1")"; }
# Whether TEXT has a line matching the extended regular expression.
has_line() { printf '%s\n' "$2" | grep -qE "$1"; }

# The actions of each architecture, each with the frame the far end gets:
# values of their own, so that the far end's log tells them apart.
#   ARCH  one action        its frame  then three more, with a read     their frames  one through standard input  its frame
actions() {
  case $1 in
    arm64) set -- "send-byte 0x5a" OEJ "send-byte 0xa5 --input send-bit 6" "IJE ID@" "send-byte 0x12" OAB ;;
    armhf) set -- "send-byte 0x3c" OCL "send-byte 0xc3 --input send-bit 1" "ILC I@B" "send-byte 0x21" OBA ;;
  esac
  one=$1 one_frame=$2 more=$3 more_frames=$4 line=$5 line_frame=$6
}

# Before each architecture's run, the port is set elsewhere (stty; the
# kernel keeps a tty's settings between opens), so that 9600 8N1 in the
# PL011 afterwards is what that run's programs asked of the driver; the
# host finds the one and then the other in QEMU's trace.
away() {
  case $1 in
    arm64) stty -F $node 115200 cs7 parenb -parodd && echo "@@away $1 115200 7E1" ;;
    armhf) stty -F $node 57600 cs7 parenb parodd && echo "@@away $1 57600 7O1" ;;
  esac
}

# Whether PROCESS has NODE open.
has_open() { for f in /proc/$1/fd/*; do [ "$(readlink "$f")" = "$2" ] && return 0; done; return 1; }

ports_mode() {
  arch=$1 io=/$1/tolvo_serial_io ports=/$1/tolvo_serial_ports probe=/$1/driver_probe
  echo "@@phase $arch"
  echo "--- $arch"
  check "$arch: tolvo_serial_io runs on this kernel ($("$io" --version 2>&1 | head -1))" "$io" --version
  away "$arch"
  list=$("$ports" 2>&1)
  echo "$list"
  check "$arch: port list: COM 97 is $node, driver uart-pl011, free" \
    has_line "^97 +$node +driver uart-pl011 +free$" "$list"

  actions "$arch"
  r=$("$io" 97 $one 2>&1); code=$?
  check "$arch: tolvo_serial_io 97 $one: exit 0, nothing printed (said: $r)" [ "$code" = 0 -a -z "$r" ]
  echo "@@frame $arch $one_frame $one"
  r=$("$io" 97 $more read --wait 5000 --until-cr 2>&1); code=$?
  check "$arch: tolvo_serial_io 97 $more read: exit 0, the reply 05 CR (said: $r)" [ "$code" = 0 -a "$r" = '05\r' ]
  set -- $more_frames
  echo "@@frame $arch $1 ${more% send-bit*}"
  echo "@@frame $arch $2 send-bit${more#*send-bit}"
  r=$(printf '%s\nread --wait 5000 --until-cr\n' "$line" | "$io" 97 - 2>&1); code=$?
  check "$arch: tolvo_serial_io 97 - ($line, read): exit 0, each answered (said: $r)" \
    [ "$code" = 0 -a "$r" = "$(printf 'ok\nreply 05\\r')" ]
  echo "@@frame $arch $line_frame $line (standard input)"

  r=$("$probe" roundtrip 97)
  echo "$r" | sed "s/^/COM97: /"
  check "$arch: COM97 opens" [ "$(value opened "$r")" = 1 ]
  check "$arch: the driver holds 9600 8N1 both ways without flow control" \
    [ "$(held "$r") $(value flow "$r")" = "9600/9600 8N1 none" ]
  check "$arch: DTR and RTS on" [ "$(value modem "$r")" = "dtr=1 rts=1" ]
  check "$arch: the module's reply" [ "$(value reply "$r")" = "05<CR>" ]

  # The PL011's clock is 24 MHz here: at most 1500000 baud (uartclk/16);
  # asked for more, its driver keeps the old speed.
  check "$arch: 2000000 baud, above uartclk/16: refused" [ "$(value opened "$("$probe" speed 97 2000000)")" = 0 ]
  # Each open sets both directions: the kernel's input bits, left by a
  # refused, a custom or another standard rate, would keep the input there.
  # Output speed, input speed, as the driver holds them after each open.
  for step in "1500000 1500000/1500000 8N1" "9600 9600/9600 8N1" "187500 187500/187500 8N1" \
              "9600 9600/9600 8N1" "2000000 refused" "9600 9600/9600 8N1"; do
    set -- $step
    r=$("$probe" speed 97 "$1")
    if [ "$2" = refused ]; then
      check "$arch: then $1 baud: refused" [ "$(value opened "$r")" = 0 ]
    else
      check "$arch: then $1 baud: opens, the driver holds $2 $3 (said: $(held "$r"))" \
        [ "$(value opened "$r") $(held "$r")" = "1 $2 $3" ]
    fi
  done

  detected=$("$probe" detect)
  check "$arch: ComDetectPorts: COM97 there (1), nothing else (said: $(echo $detected))" \
    [ "$(printf '%s\n' "$detected" | grep ^COM)" = "COM97 1" ]

  # A second open while tolvo_serial_io holds the port.
  "$io" 97 read --wait 60000 >/dev/null 2>&1 &
  holder=$!
  # Looked at only once the program has the port open: a look before would
  # be a holder that the program's open refuses.
  for _ in $(seq 600); do has_open $holder $node || ! kill -0 $holder 2>/dev/null && break; sleep 0.1; done
  # The layer sets TIOCEXCL just after it writes the lock file: once that
  # names the holder, the mark follows within a moment. At most 5 s, far
  # below the holder's read, so that a dropped mark fails here at once and
  # not the checks after it.
  for _ in $(seq 600); do [ "$(tr -d ' \n' </var/lock/LCK..ttyAMA0 2>/dev/null)" = "$holder" ] || ! kill -0 $holder 2>/dev/null && break; sleep 0.1; done
  for _ in $(seq 50); do [ "$(value exclusive "$("$probe" exclusive $node)")" = 1 ] || ! kill -0 $holder 2>/dev/null && break; sleep 0.1; done
  check "$arch: the holder has the port marked exclusive (TIOCEXCL)" \
    [ "$(value exclusive "$("$probe" exclusive $node)")" = 1 ]
  check "$arch: the holder's flock on the node" \
    grep -qE "FLOCK +ADVISORY +WRITE +$holder [0-9a-f]+:[0-9a-f]+:$(stat -c %i $node) " /proc/locks
  check "$arch: the lock file names the holder" [ "$(tr -d ' \n' </var/lock/LCK..ttyAMA0)" = "$holder" ]
  r=$("$io" 97 send-byte 0x01 2>&1); code=$?
  check "$arch: a second tolvo_serial_io on COM 97: refused, exit 3 (said: $r)" [ "$code" = 3 ]
  chmod 666 $node
  r=$(su -s /bin/sh nobody -c "$io 97 send-byte 0x01" 2>&1); code=$?
  check "$arch: the same as a user who is not root: exit 3 (said: $r)" [ "$code" = 3 ]
  # A program that knows no lock file: TIOCEXCL alone refuses it, but root.
  r=$(su -s /bin/sh nobody -c "stty -F $node" 2>&1); code=$?
  check "$arch: stty on the port as a user who is not root: refused, busy (said: $r)" \
    eval '[ "$code" != 0 ] && has_line "busy" "$r"'
  chmod 600 $node
  list=$("$ports" 2>&1)
  check "$arch: port list: COM 97 held by tolvo_serial_io" has_line "^97 .*held by tolvo_serial_io" "$list"
  kill $holder
  wait $holder
  check "$arch: the holder ended: its lock file gone" [ ! -e /var/lock/LCK..ttyAMA0 ]
}

console_mode() {
  arch=$1 io=/$1/tolvo_serial_io ports=/$1/tolvo_serial_ports probe=/$1/driver_probe
  echo "--- $arch, the kernel's console on $node ($(cat /sys/class/tty/console/active))"
  list=$("$ports" 2>&1)
  echo "$list"
  check "$arch: port list: COM 97 held by the kernel's console" \
    has_line "^97 +$node +driver uart-pl011 +held: the kernel's console$" "$list"
  r=$("$io" 97 send-byte 0x5a 2>&1); code=$?
  check "$arch: tolvo_serial_io on COM 97: refused, exit 3 (said: $r)" [ "$code" = 3 ]
  # No program holds a console: the message says how a console is freed.
  check "$arch: its message says to take console=ttyAMA0 off the kernel command line" \
    has_line "the kernel's console; to free it, take console=ttyAMA0 off the kernel command line" "$r"
  check "$arch: ComDetectPorts: COM97 in use (2)" [ "$("$probe" detect | grep ^COM97)" = "COM97 2" ]
}

for arch in arm64 armhf; do
  ${mode}_mode $arch
done
echo "@@phase end"
echo "guest checks: $passes passed, $failures failed"
[ "$failures" = 0 ]
