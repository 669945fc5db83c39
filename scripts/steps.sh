# SPDX-License-Identifier: MIT
# Sourced by the test command: its steps, one after the other, each with its
# seconds in a table; and jobs that run beside them, each in a session of its
# own (what it starts stays in it, even in process groups of their own, as
# timeout makes) with its output in a log that is shown when it is joined.
#   step NAME                 the step before ends, NAME begins (and a job
#                             beside that has failed meanwhile is joined:
#                             its failure ends the run)
#   beside KEY NAME LOG COMMAND...   COMMAND started beside the steps
#   part NAME COMMAND...      inside a job beside: one part, with its own
#                             line in the table
#   joined KEY                waits for the job, shows its log, puts its lines
#                             in the table; its failure ends the run (exit 1)
#   joined_all                the same for every job, each as it ends
#   steps_end CODE            at the run's end: the jobs still running are
#                             ended (their sessions, all they started;
#                             killed after $beside_grace s, default 60), then
#                             the table, marked with CODE
steps=() step_name= step_start=$SECONDS run_start=$SECONDS
declare -A beside_pid=() beside_log=() beside_name=()
step_end() {
  [ -z "$step_name" ] || steps+=("$(printf '%6d  %s' $((SECONDS - step_start)) "$step_name")")
  step_name=
}
step() {
  step_end
  failed_beside
  step_name=$1 step_start=$SECONDS
  echo "=== $1"
}
beside() {
  local key=$1 name=$2 log=$3
  shift 3
  echo "=== started beside the rest: $name (its report: $log)"
  rm -f "$log.seconds" "$log.code" "$log.steps"
  # part_steps: where its parts (part below, in it or in a script it runs)
  # write their lines of the table.
  # Once COMMAND is done, what it left running in its session is ended with
  # it (this shell, the session's leader, keeps its number meanwhile).
  setsid bash -c 'export part_steps=$0.steps; s=$SECONDS; "$@"; c=$?
    echo "$((SECONDS - s))" >"$0.seconds"; echo "$c" >"$0.code.new"; mv "$0.code.new" "$0.code"
    trap "" TERM; pkill -TERM -s $$; exit $c' "$log" "$@" >"$log" 2>&1 &
  beside_pid[$key]=$! beside_log[$key]=$log beside_name[$key]=$name
}
part() {
  local name=$1 start=$SECONDS code=0
  shift
  echo "=== $name"
  "$@" || code=$?
  printf '%6d    %s%s\n' $((SECONDS - start)) "$name" "$([ "$code" = 0 ] || echo ': FAILED')" >>"$part_steps"
  return "$code"
}
export -f part
_beside_lines() {  # _beside_lines KEY HOW: the job's line and its parts' in the table
  local log=${beside_log[$1]}
  steps+=("$(printf '%6s  %s (beside the rest%s)' "$(cat "$log.seconds" 2>/dev/null || echo '?')" "${beside_name[$1]}" "$2")")
  [ ! -f "$log.steps" ] || mapfile -t -O "${#steps[@]}" steps <"$log.steps"
}
joined() {
  [ -n "${beside_pid[$1]:-}" ] || return 0  # joined before
  local key=$1 name=${beside_name[$1]} log=${beside_log[$1]} code=0 from=$SECONDS
  wait "${beside_pid[$key]}" || code=$?
  # what it left running when its own shell was killed: ended too
  pkill -KILL -s "${beside_pid[$key]}" || true
  unset "beside_pid[$key]"
  echo "=== the report of what ran beside the rest: $name"
  cat "$log"
  _beside_lines "$key" "; waited for it $((SECONDS - from)) s$([ "$code" = 0 ] || echo ": FAILED, exit $code")"
  [ "$code" = 0 ] || { echo "$name failed (exit $code)" >&2; exit 1; }
}
failed_beside() {  # a job beside the rest that has failed, or died unfinished: joined now
  local key
  for key in "${!beside_pid[@]}"; do
    if [ -f "${beside_log[$key]}.code" ]; then
      [ "$(cat "${beside_log[$key]}.code")" = 0 ] || joined "$key"
    elif _ended "${beside_pid[$key]}" && [ ! -f "${beside_log[$key]}.code" ]; then
      # (its shell writes the code before it ends: none, and it was killed)
      joined "$key"
    fi
  done
}
joined_all() {  # every job beside joined, each as it ends: the first failure ends the run
  local key
  while [ "${#beside_pid[@]}" -gt 0 ]; do
    failed_beside
    for key in "${!beside_pid[@]}"; do
      [ ! -f "${beside_log[$key]}.code" ] || joined "$key"
    done
    [ "${#beside_pid[@]}" = 0 ] || sleep 1
  done
}
_ended() {  # _ended PID: that process has ended (a zombie has)
  local stat
  stat=$(ps -o stat= -p "$1") || return 0
  [ "${stat:0:1}" = Z ]
}
_session_running() {  # _session_running SID: a process of the session runs (zombies do not count)
  ps -e -o sid=,stat= | awk -v s="$1" '$1 == s && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}
steps_end() {
  local code=$1 key pid n
  # A step that failed ends the run, and what runs beside it with it: asked
  # to end, and after a grace made to.
  for key in "${!beside_pid[@]}"; do pkill -TERM -s "${beside_pid[$key]}" || true; done
  for key in "${!beside_pid[@]}"; do
    pid=${beside_pid[$key]}
    for ((n = 0; n < ${beside_grace:-60} * 10; n++)); do _session_running "$pid" || break; sleep 0.1; done
    pkill -KILL -s "$pid" || true
    wait "$pid" 2>/dev/null || true
    if [ -f "${beside_log[$key]}.code" ]; then
      n=$(cat "${beside_log[$key]}.code")
      _beside_lines "$key" "; done$([ "$n" = 0 ] || echo ": FAILED, exit $n")"
    else
      _beside_lines "$key" ": ended unfinished"
    fi
  done
  [ "$code" = 0 ] || [ -z "$step_name" ] || step_name="$step_name: FAILED"
  step_end
  echo "=== the steps' seconds ($([ "$code" = 0 ] && echo passed || echo "failed, exit $code"))"
  printf '%s\n' "${steps[@]}"
  printf '%6d  all of it\n' $((SECONDS - run_start))
}
