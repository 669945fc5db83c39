#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs COMMAND with DISPLAY on an Xvfb of its own (1024x768, 24 bits), on a
# display number the server picks itself (-displayfd). Runs side by side, on
# this machine and in its roots and containers, then never meet on one
# display: xvfb-run -a looks only at this root's lock files, while every X
# server of one network namespace shares the abstract sockets, and a client
# tries those first. -noreset: by default Xvfb resets when its last client
# goes, and a client that connects meanwhile cannot open the display.
# Usage: xvfb.sh COMMAND...   (its exit code is COMMAND's)
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: xvfb.sh COMMAND..." >&2; exit 2; }
# (first: without it the command would run on unwatched, its server gone)
source "$(dirname "$0")/apart.sh" || exit 1
# The traps come first: a stop between the directory made (or the server
# started) and them would leave it behind.
dir= server=
done_with_server() {
  # a stop right after the server started, before its number was kept: the
  # server is the only job yet
  server=${server:-${!:-}}
  # the shell's own "Terminated" about the server is no news
  [ -z "$server" ] || { kill "$server"; wait "$server"; } 2>/dev/null
  [ -z "$dir" ] || rm -rf "$dir"
}
trap done_with_server EXIT
# until the command runs, a stop ends this script at once
trap 'exit 130' INT
trap 'exit 143' TERM
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-xvfb.XXXXXX") || exit 1
# made before the server starts: the loop below reads it at once
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
server=$!
# The server writes its number once it listens; a server that died says why.
until [ -s "$dir/display" ]; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "xvfb.sh: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.05
done
display=$(head -n1 "$dir/display")
# From now on a stop of this script stops the command too (scripts/apart.sh):
# a shell runs its traps only between commands, so the command runs in the
# background, where it ignores INT, and is waited for.
apart_pid= apart_signal= apart_got= apart_saved=
apart_begin
# stdin stays the command's (a command in the background gets /dev/null)
DISPLAY=:$display "$@" <&0 &
apart_started $!
code=0
apart_wait || code=$?
apart_raise
exit "$code"
