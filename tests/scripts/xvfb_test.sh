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
# for a command started in the background here): the command, which runs in
# the script's background and so ignores INT, is ended too, at once.
for stop in TERM:143 INT:130; do
  sig=${stop%:*} want=${stop#*:}
  rm -f "$work/command.pid" "$work/command.pid.display"
  env --default-signal=INT bash "$xvfb" sh -c 'echo "$DISPLAY" >"$0.display"; echo $$ >"$0"; exec sleep 300' "$work/command.pid" &
  script=$!
  until [ -s "$work/command.pid" ]; do sleep 0.05; done
  kill -s "$sig" "$script"
  # (the command would end by itself only after 300 s)
  for _ in $(seq 600); do kill -0 "$script" 2>/dev/null || break; sleep 0.1; done
  check "SIG$sig for the script: it ends, stopping the command" bash -c '! kill -0 "$0" 2>/dev/null' "$script"
  kill -KILL "$script" "$(cat "$work/command.pid")" 2>/dev/null
  wait "$script"
  code=$?
  check "  it ends with $want" [ "$code" = "$want" ]
  check "  the command got it and ended" bash -c '! kill -0 "$(cat "$0")" 2>/dev/null' "$work/command.pid"
  check "  its server is gone" bash -c '! xdpyinfo -display "$(cat "$0")" >/dev/null 2>&1' "$work/command.pid.display"
  check "  and so is the temporary directory" bash -c '[ -z "$(ls -A "$0")" ]' "$TMPDIR"
done

mkdir "$work/bin"
for tool in bash sh mktemp head wc kill sleep cat rm; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
out=$(PATH=$work/bin bash "$xvfb" true 2>&1)
code=$?
check "no Xvfb: fails, and says the server did not start" bash -c '[ "$0" != 0 ] && grep -q "Xvfb did not start" <<<"$1"' "$code" "$out"
check "  no temporary directory left" bash -c '[ -z "$(ls -A "$0")" ]' "$TMPDIR"

[ "$failures" = 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
