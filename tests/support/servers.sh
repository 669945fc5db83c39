# SPDX-License-Identifier: MIT
# Sourced by the shell tests that start servers and far ends of their own
# (ser2net, small Python servers, openssl s_server): a work directory $work
# and the background processes in $pids, both gone when the test exits, and
# the waits of waits.sh.
source "$(dirname "${BASH_SOURCE[0]}")/waits.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
limit=60
