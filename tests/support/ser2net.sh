# SPDX-License-Identifier: MIT
# Sourced by the tests that run a program against Debian's ser2net on
# 127.0.0.1 (tests/cli/network_cli_test.sh, tests/windows/network_wine_test.sh),
# after checks.sh and with $work, $limit and the array pids set: free ports,
# ser2net configured as docs/network-ports.md shows on the test's pty, and
# the checks of a run's exit code and of the far end's bytes; the waits of
# waits.sh.
ser2net_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/waits.sh"
# The ser2net configuration of docs/network-ports.md (its first) in
# $work/ser2net.yaml, on the pty TTY and the ports given.
ser2net_config() {  # ser2net_config TTY TELNET_PORT RAW_PORT
  awk '/^```yaml$/ {n++; next} /^```$/ {if (n == 1) exit} n == 1' "$ser2net_root/docs/network-ports.md" |
    sed -e "s|/dev/ttyUSB0|$1|; s|127.0.0.1,2001|127.0.0.1,$2|; s|127.0.0.1,2002|127.0.0.1,$3|" >"$work/ser2net.yaml"
  grep -q "127.0.0.1,$3" "$work/ser2net.yaml"
}
start_ser2net() {  # start_ser2net PORT...: until each listens
  ser2net -n -u -c "$work/ser2net.yaml" >"$work/ser2net.out" 2>&1 &
  ser2net_pid=$!
  pids+=($ser2net_pid)
  local p
  for p in "$@"; do wait_until $limit listening "$p" || return 1; done
}
# ser2net lets the device ($tty) go some time after a client left; until
# then it turns the next client away ("Port's device already in use"), as
# it should.
device_free() { ! find "/proc/$ser2net_pid/fd" -lname "$tty" 2>/dev/null | grep -q .; }
said() {  # said CODE STDOUT-PATTERN STDERR-PATTERN, of the last run ($code, $out, $err)
  [ "$code" = "$1" ] && [[ "$out" =~ $2 ]] && [[ "$err" =~ $3 ]] ||
    { echo "    exit $code, stdout: $out"; echo "    stderr: $err"; return 1; }
}
log_is() {  # the far end ($work/log) got exactly HEX
  local want=$((${#1} / 2))
  wait_until $limit eval '[ $(stat -c %s "$work/log") -ge $want ]'
  local got; got=$(od -An -tx1 -v "$work/log" | tr -d ' \n')
  [ "$got" = "$1" ] || { echo "    far end got: $got"; return 1; }
}
