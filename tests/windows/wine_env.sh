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
