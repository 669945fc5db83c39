#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/apart.sh as its callers (sourced into set -euo pipefail scripts)
# use it: the command's code passed through; the caller's traps put back
# as they were, in a subshell too; a stop that comes once the command has
# ended raised all the same, not an error; and a stop passed on ends the
# command without bash's word on its death; and counting (progress.sh),
# which runs its command apart so, passes a stop on.
# Usage: apart_test.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/checks.sh"
export apart="$root/scripts/apart.sh"
# the way the callers use it
prelude='set -euo pipefail; source "$apart"
run() {
  local apart_pid= apart_signal= apart_got= apart_saved= code=0
  apart_begin; "$@" & apart_started $! ${pass_as:-}; apart_wait || code=$?; apart_raise; return "$code"
}
gone() { while kill -0 "$1" 2>/dev/null; do sleep 0.01; done; }'

for want in 0 1 77 124 137; do
  code=0
  bash -c "$prelude"'; run bash -c "exit $0"' "$want" || code=$?
  check "the command's exit $want passed through (got $code)" [ "$code" = "$want" ]
done

check "the traps put back as they were" \
  bash -c "$prelude"'; trap "echo int" INT; trap "" HUP; before=$(trap -p); run true; [ "$(trap -p)" = "$before" ]'
# A subshell has none of its parent's traps, though `trap -p` there shows
# them: none after it either, an INT ends it.
# (the parent itself, its child ended by INT, runs its own)
said=$(bash -c "$prelude"'; trap "echo int" INT; said=$(run true; kill -INT $BASHPID; echo went on) || :; echo "[$said]"')
check "the traps put back as they were, in a subshell: none (it said: $said)" grep -qx '\[\]' <<<"$said"

# A stop after the command ended, before the traps are put back: the one
# that came before its number was known, and one in the trap.
late="before its number was known|apart_begin; kill -TERM \$BASHPID; true & p=\$!; gone \$p; apart_started \$p; apart_wait; apart_raise; echo went on
in the trap|apart_begin; true & apart_started \$!; gone \$apart_pid; kill -TERM \$BASHPID; apart_wait; apart_raise; echo went on"
while IFS='|' read -r label caller; do
  said=$(bash -c "$prelude; f() { local apart_pid= apart_signal= apart_got= apart_saved=; $caller; }; f" 2>&1)
  code=$?
  check "a stop once the command ended, $label: raised (exit $code, 143 is TERM; said: $said)" \
    [ "$code" = 143 ] && [ -z "$said" ]
done <<<"$late"

# Stopped by TERM: the caller ends by TERM, its command (passed it on as
# KILL, as the ARM chroot's way in does) with it, and the caller's stderr
# has nothing of bash's about the command it ended.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
pass_as=KILL bash -c "$prelude; run sleep 300; echo not stopped" 2>"$err" &
caller=$!
until command=$(pgrep -x -P "$caller" sleep); do sleep 0.05; done
kill -TERM "$caller"
wait "$caller"
code=$?
check "stopped by TERM, the caller ends by it (exit $code)" [ "$code" = 143 ]
check "stopped by TERM, its command ends too" bash -c 'while kill -0 "$0" 2>/dev/null; do sleep 0.05; done' "$command"
check "stopped, the caller says nothing of its command's end (said: $(head -c 300 "$err"))" test ! -s "$err"

# counting (scripts/progress.sh) runs its command apart: a Ctrl-C (INT to
# the group, which a command in the background ignores) or a TERM to the
# caller alone ends the command too. (The caller as from a terminal.)
none() { printf '0\n'; }
export -f none
export progress="$root/scripts/progress.sh" log="${err}.log"
trap 'rm -f "$err" "$log"' EXIT
for stop in "INT group" "TERM caller"; do
  read -r sig whom <<<"$stop"
  setsid env --default-signal=INT bash -c 'set -euo pipefail; source "$progress"; counting waiting "$log" none sleep 301' \
    </dev/null >/dev/null 2>&1 &
  caller=$!
  until command=$(pgrep -x -s "$caller" -f "sleep 301"); do sleep 0.05; done
  if [ "$whom" = group ]; then kill -s "$sig" -- "-$caller"; else kill -s "$sig" "$caller"; fi
  wait "$caller"
  code=$?
  check "counting, $sig to the $whom: the caller ends by it (exit $code)" [ "$code" = $((128 + $(kill -l "$sig"))) ]
  for _ in $(seq 300); do kill -0 "$command" 2>/dev/null || break; sleep 0.1; done
  check "counting, $sig to the $whom: its command ends too" bash -c '! kill -0 "$0" 2>/dev/null' "$command"
  kill -KILL "$command" 2>/dev/null
done
echo "apart test: $passes passed, $failures failed"
[ "$failures" = 0 ]
