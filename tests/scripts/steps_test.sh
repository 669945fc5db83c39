#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command's steps and jobs beside them (scripts/steps.sh): a job
# that fails ends the run at the next step with its log and a FAILED line;
# a run that ends, however, leaves nothing running of what its jobs started
# (even what ignores SIGTERM), and names the jobs it ended unfinished.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
# run SCRIPT: SCRIPT as a test command would run it; its output in $out, its code in $rc
run() {
  rm -f "$work"/*.pid
  out=$(cd "$work" && beside_grace=2 timeout 120 bash -c 'set -euo pipefail
    source "$0"; trap "steps_end \$?" EXIT; trap "exit 143" TERM
    '"$1" "$top/scripts/steps.sh" 2>&1)
  rc=$?; [ -z "${SHOW:-}" ] || echo "$out"
}
gone() {  # gone PIDFILE...: none of those processes runs (a zombie does not)
  local f stat
  for f; do
    stat=$(ps -o stat= -p "$(cat "$work/$f")" 2>/dev/null) && [ "${stat:0:1}" != Z ] && return 1
  done
  return 0
}
has() { grep -qF -- "$1" <<<"$out"; }
# a job's descendant, its pid in FILE, started in the background
kept='{ sleep 300 & echo $! >'
# one in a process group of its own, as timeout puts itself
own_group='{ timeout 300 sleep 301 & echo $! >'
stubborn='{ bash -c "trap \"\" TERM; echo \$\$ >stubborn.pid; while :; do sleep 0.1; done" & }'

run "step one
beside a 'job A' a.log bash -c 'echo from A; exit 3'
beside b 'job B' b.log bash -c '$kept b.pid; }; wait'
until [ -e a.log.code ]; do sleep 0.05; done
step two
echo 'not reached'"
check "a job beside that failed ends the run at the next step (exit 1)" [ "$rc" = 1 ]
check "  before the step after it" bash -c '! grep -q "not reached" <<<"$0"' "$out"
check "  its log is shown" has "from A"
# (the seconds waited are not told: under emulation the job's end takes one)
hasx() { grep -qE -- "$1" <<<"$out"; }
check "  its line in the table says it failed, with its exit code" hasx "job A \(beside the rest; waited for it [0-9]+ s: FAILED, exit 3\)"
check "  the job still running is named as ended unfinished" has "job B (beside the rest: ended unfinished)"
check "  and what it started no longer runs" gone b.pid

run "step one
beside a 'job A' a.log bash -c 'part \"part 1\" true; part \"part 2\" false'
beside b 'job B' b.log bash -c '$kept b.pid; }; $stubborn; part \"part B1\" true; wait'
until [ -e a.log.code ] && [ -e stubborn.pid ] && [ -e b.log.steps ]; do sleep 0.05; done
step 'two: fails'
false"
check "a failing step ends the run with its code" [ "$rc" = 1 ]
check "  the job that had failed meanwhile was joined first" hasx "job A \(beside the rest; waited for it [0-9]+ s: FAILED, exit 1\)"
check "  its parts have their lines, the failed one marked" bash -c 'grep -q "part 1$" <<<"$0" && grep -q "part 2: FAILED$" <<<"$0"' "$out"
run "step one
beside b 'job B' b.log bash -c '$kept b.pid; }; $own_group grouped.pid; }; $stubborn; part \"part B1\" true; wait'
until [ -e stubborn.pid ] && [ -e b.log.steps ]; do sleep 0.05; done
step 'two: fails'
false"
check "the step that failed is marked in the table" has "two: fails: FAILED"
check "  the job still running: ended unfinished, with its parts done so far" \
  bash -c 'grep -q "job B (beside the rest: ended unfinished)" <<<"$0" && grep -q "part B1$" <<<"$0"' "$out"
check "  nothing it started runs on: not what ignores SIGTERM, nor what has a process group of its own" \
  gone b.pid stubborn.pid grouped.pid

run "step one
beside a 'job A' a.log bash -c '$kept a.pid; }; echo done'
step two
joined a"
check "a job that passed: the run passes" [ "$rc" = 0 ]
check "  what the job left running ended with it" gone a.pid

run "step one
beside a 'job A' a.log bash -c 'sleep 300'
beside b 'job B' b.log true
sleep 0.2; kill -KILL \${beside_pid[a]}
until _ended \${beside_pid[a]}; do sleep 0.05; done  # the kill is not at once
step two
echo 'not reached'"
check "a job beside killed (its shell too) ends the run at the next step" \
  bash -c '[ "$0" = 1 ] && ! grep -q "not reached" <<<"$1" && grep -q "job A (beside the rest; waited for it [0-9]* s: FAILED, exit 137)" <<<"$1"' "$rc" "$out"

run "step one
beside a 'job A' a.log bash -c '$kept a.pid; }; wait'
beside b 'job B' b.log bash -c 'exit 4'
step 'waiting for them'
joined_all"
check "joining all: the one that fails first is told, not waited behind one still running" \
  bash -c '[ "$0" = 1 ] && grep -q "job B (beside the rest; waited for it [0-9]* s: FAILED, exit 4)" <<<"$1" && grep -q "job A (beside the rest: ended unfinished)" <<<"$1"' "$rc" "$out"
check "  and what the other started no longer runs" gone a.pid

run "step one
beside a 'job A' a.log true
until [ -e a.log.code ]; do sleep 0.05; done
step two
false"
check "a job done but not yet joined when a step fails: its line says done, not ended" \
  has "job A (beside the rest; done)"

run "step one
beside a 'job A' a.log bash -c 'sleep 300'
sleep 0.2; kill -TERM \$\$"
check "the run signalled (SIGTERM) ends its jobs and says so" bash -c '[ "$0" != 0 ] && grep -q "job A (beside the rest: ended unfinished)" <<<"$1"' "$rc" "$out"

[ "$failures" = 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
