# SPDX-License-Identifier: MIT
# Sourced: a command run in the background of this shell, which a stop of
# this shell (TERM, INT or HUP, say a Ctrl-C) stops too. A command in the
# background ignores INT, and one in a process group or namespace of its
# own gets no signal meant for ours: each is passed on to it (as TERM,
# unless told otherwise), and once it has ended, raised again here.
#   local apart_pid= apart_signal= apart_got= apart_saved=
#                      the state, the caller's own
#   apart_begin        from now on, a stop is passed on (and kept till then)
#   apart_started PID [SIGNAL]  PID (just started with &) is the one to
#                      pass it to, as SIGNAL
#   apart_wait         waits until PID has ended, the traps back as they
#                      were; returns PID's code
#   apart_raise        a stop that came meanwhile, raised on this shell now
apart_begin() {
  # In a subshell, $(...) say, `trap -p` shows the parent's traps (which are
  # not this shell's) until a trap is set: one that sets nothing, first, so
  # what is put back is what was here.
  trap - KILL
  apart_saved=$(trap -p TERM INT HUP)
  local s
  for s in TERM INT HUP; do
    # (|| : the command may have ended already: no error under set -e)
    # shellcheck disable=SC2064
    trap "apart_got=$s; [ -z \"\$apart_pid\" ] || kill -s \"\$apart_signal\" \"\$apart_pid\" 2>/dev/null || :" "$s"
  done
}
apart_started() {
  apart_pid=$1 apart_signal=${2:-TERM}
  [ -z "$apart_got" ] || kill -s "$apart_signal" "$apart_pid" 2>/dev/null || :
}
apart_wait() {
  local code
  # a trapped signal ends wait early: again, until the command has ended
  while :; do
    code=0
    wait "$apart_pid" || code=$?
    kill -0 "$apart_pid" || break
  done
  trap - TERM INT HUP
  eval "$apart_saved"
  return "$code"
  # (without bash's word on a command ended by a signal, the stop passed on,
  # say: 30 lines of its script, which comes in the wait a stop ended early
  # or at the next command after it; the code tells it)
} 2>/dev/null
apart_raise() {
  [ -z "$apart_got" ] || kill -s "$apart_got" "$BASHPID"
}
