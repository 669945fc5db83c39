# SPDX-License-Identifier: MIT
# Sourced first by the Wine tests, with the script's arguments: runs the
# script again inside sandbox.sh (no serial nodes in /dev), then gives it a
# work folder $work with a fresh 64-bit Wine prefix, and the named checks.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${TOLVO_SANDBOXED:-}" ]; then
  TOLVO_SANDBOXED=1 exec bash "$here/../support/sandbox.sh" bash "$0" "$@"
fi
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko prompts, and no menu entries written into the host's desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
source "$here/../support/checks.sh"
# At the end: the programs the test started in the background (pids), Wine's
# server, and the work folder. A test with more to end sets a trap of its own.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wineserver -k 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
