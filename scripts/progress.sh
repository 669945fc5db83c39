# SPDX-License-Identifier: MIT
# Sourced by the build scripts: one line per step, as build tools print them.
# A long step's output goes to a log, shown only when the step fails; while it
# runs, a terminal gets one line that counts up in place, a log file a line
# at every quarter.
#   quietly LOG COMMAND...           runs COMMAND with its output in LOG
#   counting WHAT LOG COUNT COMMAND... the same, telling "WHAT: n%" meanwhile;
#                                    COUNT LOG prints how far it is, 0 to 100
#   make_percent LOG                 COUNT for a CMake Makefile build
#   seconds_since START              whole seconds since START ($SECONDS)

source "$(dirname "${BASH_SOURCE[0]}")/apart.sh"
seconds_since() { echo $((SECONDS - $1)); }

# What is left of a build log without its progress lines: the compiler's and
# the linker's own words.
_diagnostics() {
  grep -Ev '^\[ *[0-9]+%\] |^(Scanning dependencies|Consolidate compiler generated)|^gmake(\[[0-9]+\])?: (Entering|Leaving)|^make(\[[0-9]+\])?: (Entering|Leaving)' "$1"
}

_failed() {  # _failed LOG CODE
  echo "failed (exit $2); the end of $1:" >&2
  _diagnostics "$1" | tail -n 60 >&2
  return "$2"
}

quietly() {
  local log=$1; shift
  local code=0
  "$@" >"$log" 2>&1 || code=$?
  [ "$code" = 0 ] || _failed "$log" "$code"
}

make_percent() {
  grep -o '^\[ *[0-9]*%\]' "$1" | tr -dc '0-9\n' | sort -n | tail -n1
}

counting() {
  local what=$1 log=$2 count=$3; shift 3
  local code=0 pid now shown=0 tty=
  local apart_pid= apart_signal= apart_got= apart_saved=
  [ -t 1 ] && tty=1
  # in the background, COMMAND would go on when this shell is stopped (and
  # ignore a Ctrl-C): a stop is passed on to it
  apart_begin
  ("$@") >"$log" 2>&1 &
  pid=$!
  apart_started "$pid"
  _tell() {
    now=$("$count" "$log" 2>/dev/null) || true
    now=${now:-0}
    if [ -n "$tty" ]; then
      printf '\r%s: %3d%%' "$what" "$now"
    else
      # a line as each quarter is passed, not one per file
      while [ $((shown + 25)) -le "$now" ]; do
        shown=$((shown + 25))
        printf '%s: %d%%\n' "$what" "$shown"
      done
    fi
  }
  while kill -0 "$pid" 2>/dev/null && [ -z "$apart_got" ]; do _tell; sleep 0.5; done
  apart_wait || code=$?
  apart_raise
  [ "$code" = 0 ] && _tell
  [ -z "$tty" ] || printf '\n'
  [ "$code" = 0 ] || _failed "$log" "$code"
}
