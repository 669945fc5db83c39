# SPDX-License-Identifier: MIT
# Sourced by the shell tests that talk to servers on 127.0.0.1: wait_until,
# which polls for a condition; a free TCP port; whether something listens on
# one; and ser2net on PATH.
# Debian installs ser2net in /usr/sbin, which a normal user's PATH leaves out.
PATH=$PATH:/usr/sbin:/sbin
wait_until() {  # wait_until LIMIT COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.02; done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Whether something listens on 127.0.0.1:PORT, told by the kernel's table: a
# connection to ser2net would open its device, and closing it lets the device
# go only some time later.
listening() { grep -qiE "^ *[0-9]+: 0100007F:$(printf %04X "$1") 00000000:0000 0A " /proc/net/tcp; }
