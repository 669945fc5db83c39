#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/xvfb.sh: many at once each on a display of its own that works;
# the command's exit code and stdin are its own, a signal for the script
# reaches the command; no server, no temporary directory left behind; a
# missing Xvfb said so.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
xvfb=$top/scripts/xvfb.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
failures=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

for i in $(seq 8); do
  bash "$xvfb" sh -c 'xdpyinfo >/dev/null && echo "$DISPLAY"' >"$work/$i.out" 2>"$work/$i.err" &
done
wait
check "eight at once: each on a display that answers" bash -c 'for f in "$0"/[0-9].out; do [ -s "$f" ] || exit 1; done' "$work"
check "  no two on one display" bash -c '[ "$(cat "$0"/[0-9].out | sort -u | wc -l)" = 8 ]' "$work"
check "  nothing on their stderr" bash -c '! [ -s "$(cat "$0"/[0-9].err)" ] && [ -z "$(cat "$0"/[0-9].err)" ]' "$work"

bash "$xvfb" sh -c 'exit 7'
check "the command's exit code is the script's" [ $? = 7 ]
check "the command reads the script's stdin" bash -c '[ "$(echo hello | bash "$0" cat)" = hello ]' "$xvfb"

# A stop of the script, as from a terminal (its INT not ignored, as it is
# for a command started in the background here), at two moments: while the
# server starts (one that never answers, first in PATH) and while the
# command runs. The command, which runs in the script's background and so
# ignores INT, is ended too, at once; nothing is left.
mkdir "$work/slow"
printf '#!/bin/sh\necho $$ >"%s"\nexec sleep 300\n' "$work/slow.pid" >"$work/slow/Xvfb"
chmod +x "$work/slow/Xvfb"
for moment in "server starting" "command running"; do
  for stop in TERM:143 INT:130 HUP:129; do
    sig=${stop%:*} want=${stop#*:}
    rm -f "$work/command.pid" "$work/slow.pid"
    if [ "$moment" = "server starting" ]; then
      PATH=$work/slow:$PATH env --default-signal=INT bash "$xvfb" true &
      script=$! ready=$work/slow.pid
    else
      env --default-signal=INT bash "$xvfb" sh -c 'echo $$ >"$0"; exec sleep 300' "$work/command.pid" &
      script=$! ready=$work/command.pid
    fi
    until [ -s "$ready" ]; do sleep 0.05; done
    # (the slow server's own word: it may be sleep by now)
    server=$(cat "$work/slow.pid" 2>/dev/null || pgrep -x -P "$script" Xvfb)
    command=$(cat "$work/command.pid" 2>/dev/null)
    kill -s "$sig" "$script"
    # (the command and the slow server would end by themselves only after 300 s)
    for _ in $(seq 600); do kill -0 "$script" 2>/dev/null || break; sleep 0.1; done
    check "SIG$sig for the script, $moment: it ends" bash -c '! kill -0 "$0" 2>/dev/null' "$script"
    # (before anything is killed here: a check afterwards could not fail)
    check "  its server is gone" bash -c '[ -n "$0" ] && ! kill -0 "$0" 2>/dev/null' "$server"
    [ -z "$command" ] || check "  the command got it and ended" bash -c '! kill -0 "$0" 2>/dev/null' "$command"
    kill -KILL "$script" $server $command 2>/dev/null
    wait "$script"
    code=$?
    check "  it ends with $want" [ "$code" = "$want" ]
    check "  and the temporary directory is gone" bash -c '[ -z "$(ls -A "$0")" ]' "$TMPDIR"
  done
done

mkdir "$work/bin"
for tool in bash sh dirname mktemp head wc kill sleep cat rm; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
out=$(PATH=$work/bin bash "$xvfb" true 2>&1)
code=$?
check "no Xvfb: fails, and says the server did not start" bash -c '[ "$0" != 0 ] && grep -q "Xvfb did not start" <<<"$1"' "$code" "$out"
check "  no temporary directory left" bash -c '[ -z "$(ls -A "$0")" ]' "$TMPDIR"

[ "$failures" = 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
