#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/run.sh for a normal user: without a desktop session, or with
# packages missing and neither root nor sudo, it stops at once with a word
# on what is needed, before it installs or builds anything; with them it
# goes on to install (through sudo) or to build. The user, sudo, dpkg's
# record, apt-get and cmake are stand-ins in a PATH that has every other
# command of this machine but sudo; sudo, apt-get and cmake note each call.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

bin=$work/bin
mkdir "$bin"
for dir in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
  for f in "$dir"/*; do
    name=${f##*/}
    [ -x "$f" ] && [ ! -e "$bin/$name" ] && ln -s "$f" "$bin/$name"
  done
done
rm -f "$bin/sudo" "$bin/id" "$bin/dpkg-query" "$bin/apt-get" "$bin/cmake"
stand_in() {  # stand_in NAME BODY
  printf '#!/bin/sh\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stand_in id 'case $1 in -u|-g) echo 1000 ;; *) echo "uid=1000(user) gid=1000(user)" ;; esac'
# Every package installed, or none (MISSING=1).
stand_in dpkg-query '[ -z "$MISSING" ] || exit 1; printf "install ok installed"'
stand_in apt-get 'echo apt-get "$*" >>"$CALLS"; exit 1'
stand_in cmake 'echo cmake "$*" >>"$CALLS"; exit 1'
mkdir "$work/sudo"
printf '#!/bin/sh\necho sudo "$*" >>"$CALLS"\n[ "$1" = -v ] && exit 0\nexec "$@"\n' >"$work/sudo/sudo"
chmod +x "$work/sudo/sudo"

# A Wayland compositor's socket where GTK looks without WAYLAND_DISPLAY.
mkdir -m 700 "$work/runtime-wayland" "$work/runtime-empty"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/runtime-wayland/wayland-0"

# name | the session's variables | packages missing | sudo in PATH | exit code | its word on stderr | the first call
cases=(
  "no desktop session|XDG_RUNTIME_DIR=$work/runtime-empty|||1|needs a desktop session|"
  "no desktop session, packages missing|XDG_RUNTIME_DIR=$work/runtime-empty|1||1|needs a desktop session|"
  "packages missing, no root, no sudo|DISPLAY=:99|1||1|needs root|"
  "packages missing, sudo there|DISPLAY=:99|1|1|1||sudo -v"
  "an X display, nothing missing|DISPLAY=:99|||1||cmake"
  "WAYLAND_DISPLAY, nothing missing|WAYLAND_DISPLAY=wayland-7|||1||cmake"
  "wayland-0 in XDG_RUNTIME_DIR, nothing missing|XDG_RUNTIME_DIR=$work/runtime-wayland|||1||cmake"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name session missing sudo want_code want_word want_call <<<"$c"
  path=$bin
  [ -z "$sudo" ] || path=$work/sudo:$bin
  rm -rf "$work/calls" "$work/build" "$work/tmp"
  mkdir "$work/tmp"
  before=$failures
  env -i HOME="$work" TMPDIR="$work/tmp" PATH="$path" CALLS="$work/calls" MISSING="$missing" BUILD_DIR="$work/build" \
    TOLVO_CCACHE=0 $session bash "$top/scripts/run.sh" >"$work/out" 2>"$work/err" </dev/null
  code=$?
  first=$(head -1 "$work/calls" 2>/dev/null)
  check "$name: exit code $want_code" [ "$code" = "$want_code" ]
  if [ -n "$want_word" ]; then
    check "  says it $want_word" grep -q "$want_word" "$work/err"
  fi
  if [ -n "$want_call" ]; then
    check "  goes on to '$want_call'" [ "${first#"$want_call"}" != "$first" ]
  else
    check "  stops before installing or building anything" [ ! -e "$work/calls" ] && [ ! -e "$work/build" ]
  fi
  [ "$failures" = "$before" ] || { echo "--- stdout:"; cat "$work/out"; echo "--- stderr:"; cat "$work/err"; echo "--- calls:"; cat "$work/calls" 2>/dev/null; }
done
[ "$failures" = 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
