#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs inside the Raspberry Pi 3 B guest (QEMU's raspi3b, Debian's arm64
# kernel and device tree; busybox sh), on the arm64 package's programs and
# driver_probe. Modes, one a boot:
#   bluetooth  the device tree as shipped: Bluetooth's serdev has the PL011
#              (no ttyAMA0), the kernel's console is the mini UART (COM 2)
#   pl011      Bluetooth disabled: the PL011 (ttyAMA0, COM 97) free, its far
#              end the module player; the console on the mini UART
#   mini       Bluetooth disabled: the mini UART (ttyS1, COM 2) free, its far
#              end the player; the console on the PL011
# The host finds each "@@frame" line's frame in the far end's log.
. /tests/support/checks.sh
mode=$1
io=/arm64/tolvo_serial_io ports=/arm64/tolvo_serial_ports probe=/arm64/driver_probe

value() { printf '%s\n' "$2" | sed -n "s/^$1 //p" | head -1; }
has_line() { printf '%s\n' "$2" | grep -qE "$1"; }
# A check of more than one command is given to check as one: eval '...'.

# The CLI's actions on COM, each answered, each frame at the far end.
actions() {
  com=$1
  r=$("$io" $com send-byte 0x5a 2>&1); code=$?
  check "COM $com: send-byte 0x5a: exit 0, nothing printed (said: $r)" [ "$code" = 0 -a -z "$r" ]
  echo "@@frame arm64 OEJ COM $com send-byte 0x5a"
  r=$("$io" $com send-byte 0xa5 --input send-bit 6 read --wait 5000 --until-cr 2>&1); code=$?
  check "COM $com: send-byte --input send-bit read: exit 0, the reply 05 CR (said: $r)" [ "$code" = 0 -a "$r" = '05\r' ]
  echo "@@frame arm64 IJE COM $com send-byte 0xa5 --input"
  echo "@@frame arm64 ID@ COM $com send-bit 6"
  r=$(printf 'send-byte 0x12\nread --wait 5000 --until-cr\n' | "$io" $com - 2>&1); code=$?
  check "COM $com: - (send-byte 0x12, read): exit 0, each answered (said: $r)" \
    [ "$code" = 0 -a "$r" = "$(printf 'ok\nreply 05\\r')" ]
  echo "@@frame arm64 OAB COM $com send-byte 0x12 (standard input)"
  r=$("$probe" roundtrip $com)
  echo "$r" | sed "s/^/COM$com: /"
  check "COM $com: driver_probe: opens, the driver holds 9600 8N1 without flow control, the module's reply" \
    [ "$(value opened "$r") $(value speed "$r") $(value frame "$r") $(value flow "$r") $(value reply "$r")" = \
      "1 9600 8N1 none 05<CR>" ]
}

# driver_probe speed COM BAUD [PARITY STOP BITS] (ComOpen's codes) opened or not.
opens() {
  r=$("$probe" speed "$@")
  echo "speed $*: $(echo $r)"
  [ "$(value opened "$r")" = 1 ]
}
refused() {
  r=$("$probe" speed "$@")
  echo "speed $*: $(echo $r)"
  [ "$(value opened "$r")" = 0 ]
}

bluetooth_mode() {
  echo "--- the PL011 under Bluetooth's serdev; the console $(cat /sys/class/tty/console/active)"
  ls /sys/bus/serial/devices/
  list=$("$ports" 2>&1)
  echo "$list"
  check "no ttyAMA0: the PL011 is serdev's" [ ! -e /dev/ttyAMA0 -a -e /sys/bus/serial/devices/serial0-0 ]
  taken="absent: the board's UART 3f201000\.serial is given to another driver"
  taken="$taken \(serdev: a device brcm,bcm43438-bt on it, Bluetooth\)"
  check "port list: COM 97 names the UART 3f201000.serial and the Bluetooth device on it" \
    has_line "^97 +/dev/ttyAMA0 +driver uart-pl011 +$taken$" "$list"
  check "port list: COM 2 is the mini UART, held by the kernel's console" \
    has_line "^2 +/dev/ttyS1 +driver bcm2835-aux-uart +held: the kernel's console$" "$list"
  r=$("$io" 97 send-byte 0x5a 2>&1); code=$?
  check "tolvo_serial_io 97: exit 3, the UART and the driver named, no plugging in asked for (said: $r)" \
    eval '[ "$code" = 3 ] && has_line "3f201000\.serial is given to another driver" "$r" && ! has_line "plugged in" "$r"'
  r=$("$io" --json 97 send-byte 0x5a 2>/dev/null); code=$?
  check "tolvo_serial_io --json 97: exit 3, reason \"taken by a driver\" (said: $r)" \
    eval '[ "$code" = 3 ] && has_line "\"reason\":\"taken by a driver\"" "$r"'
  r=$("$io" 2 send-byte 0x5a 2>&1); code=$?
  check "tolvo_serial_io 2: refused, exit 3, the kernel's console, its console= named (said: $r)" \
    eval '[ "$code" = 3 ] && has_line "held: the kernel.s console" "$r" && has_line "console=ttyS1" "$r"'
  detected=$("$probe" detect)
  check "ComDetectPorts: COM2 in use (2), nothing else (said: $(echo $detected))" \
    [ "$(printf '%s\n' "$detected" | grep ^COM)" = "COM2 2" ]
}

pl011_mode() {
  echo "--- the PL011 free (Bluetooth disabled); the console $(cat /sys/class/tty/console/active)"
  list=$("$ports" 2>&1)
  echo "$list"
  check "port list: COM 97 is /dev/ttyAMA0, driver uart-pl011, free" \
    has_line "^97 +/dev/ttyAMA0 +driver uart-pl011 +free$" "$list"
  actions 97
  # The PL011's clock: the device tree names it (clock-names uartclk, the
  # first of clocks: the cprman's clock 19, BCM2835_CLOCK_UART), the clock
  # driver gives its rate, which the PL011's driver divides by 16 at most.
  dt=/proc/device-tree/soc/serial@7e201000
  cells=$(od -An -tx1 -v $dt/clocks | tr -d ' \n')
  phandle=$(echo "$cells" | cut -c1-8) id=$((0x$(echo "$cells" | cut -c9-16)))
  provider=
  for p in $(find /proc/device-tree/ -name phandle); do
    [ "$(od -An -tx1 -v "$p" | tr -d ' \n')" = "$phandle" ] && provider=${p%/phandle}
  done
  names=$(tr '\0' ' ' <$dt/clock-names)
  echo "clocks $cells clock-names $names: clock $id of $provider ($(tr '\0' ' ' <$provider/compatible))"
  check "device tree: the PL011's uartclk is the cprman's clock 19 (BCM2835_CLOCK_UART)" \
    eval '[ "${names%% *}" = uartclk -a "$id" = 19 ] && grep -q brcm,bcm2835-cprman "$provider/compatible"'
  mount -t debugfs debugfs /sys/kernel/debug
  clk=$(cat /sys/kernel/debug/clk/uart/clk_rate)
  max=$((clk / 16))
  echo "the cprman's uart clock: $clk Hz, uartclk/16 = $max"
  check "the uart clock runs ($clk Hz)" [ "$clk" -gt 0 ]
  check "$max baud, uartclk/16: opens" opens 97 $max
  check "$((max + max / 10)) baud, above uartclk/16: refused" refused 97 $((max + max / 10))
  detected=$("$probe" detect)
  check "ComDetectPorts: COM97 there (1), COM2 in use (2) (said: $(echo $detected))" \
    [ "$(printf '%s\n' "$detected" | grep ^COM | tr '\n' ' ')" = "COM2 2 COM97 1 " ]
}

mini_mode() {
  echo "--- the mini UART free; the console $(cat /sys/class/tty/console/active)"
  list=$("$ports" 2>&1)
  echo "$list"
  check "port list: COM 2 is /dev/ttyS1, driver bcm2835-aux-uart, free" \
    has_line "^2 +/dev/ttyS1 +driver bcm2835-aux-uart +free$" "$list"
  check "port list: COM 97 held by the kernel's console" \
    has_line "^97 +/dev/ttyAMA0 +driver uart-pl011 +held: the kernel's console$" "$list"
  actions 2
  # The mini UART's limits, which its driver meets by taking other settings
  # than asked and reporting those: no parity and one stop bit only, and a
  # 16-bit divisor of uartclk/16 (the 8250 core's sight of it).
  uartclk=$(cat /sys/class/tty/ttyS1/uartclk)
  lowest=$((uartclk / 16 / 65535))
  echo "the mini UART's uartclk $uartclk Hz, its lowest rate $lowest"
  check "8N1 opens" opens 2 9600 0 0 8
  check "7N1 opens" opens 2 9600 0 0 7
  for frame in "7E2 1 2 7" "8N2 0 2 8" "8E1 1 0 8" "8O1 2 0 8"; do
    set -- $frame
    check "$1: the driver makes it 8N1 or 7N1: refused" refused 2 9600 $2 $3 $4
  done
  # A refusal changes nothing: no parity check (INPCK) left from the refused
  # frame, and each open's answer the same whatever came before it.
  check "after a refused 8O1: no parity check left on the line (stty: $(stty -F /dev/ttyS1 -a | grep -o '.inpck'))" \
    eval 'stty -F /dev/ttyS1 -a | grep -q -- "-inpck"'
  got=
  for frame in "0 0 8" "1 0 8" "2 0 8" "0 0 8" "2 0 8" "1 0 8"; do
    if opens 2 9600 $frame; then got="$got 1"; else got="$got 0"; fi
  done
  check "8N1, 8E1, 8O1, 8N1, 8O1, 8E1 one after another: opens, refused, refused, opens, refused, refused (said:$got)" \
    [ "$got" = " 1 0 0 1 0 0" ]
  # Below it the driver keeps another rate, which it reports; within 3 %
  # of the lowest it keeps the lowest, which the layer takes as a Windows
  # driver would, so the rates below are further off.
  check "$lowest baud, the lowest: opens" opens 2 $lowest
  for baud in $((lowest * 9 / 10)) 300 50; do
    check "$baud baud, below the lowest: refused" refused 2 $baud
  done
}

${mode}_mode
echo "@@phase end"
echo "guest checks: $passes passed, $failures failed"
[ "$failures" = 0 ]
