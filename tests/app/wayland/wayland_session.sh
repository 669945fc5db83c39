#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs COMMAND in a Wayland session of its own: a headless compositor, with
# no X display, its own XDG_RUNTIME_DIR (0700) and HOME, its own session bus
# (dbus-run-session; the accessibility bus is started on it when the first
# program asks for it). Waits for the compositor's socket, not for a time.
# COMMAND sees WAYLAND_DISPLAY and, for screenshots, a weston with --debug
# (TOLVO_WESTON_INI gives weston a config).
#   COMPOSITOR: weston | weston-scale2 | mutter | kwin
# Usage: wayland_session.sh COMPOSITOR COMMAND [ARGS...]
# Exits with COMMAND's status; 77 when the compositor cannot run here.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
compositor=$1
shift

if [ -z "${TOLVO_WAYLAND_INNER:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-wayland.XXXXXX")
  mkdir -m 0700 "$work/runtime"
  mkdir "$work/home"
  trap 'rm -rf "$work"' EXIT
  # mutter waits for logind when /run/systemd/seats says this is a systemd
  # machine; without a system bus none will answer. Hide /run/systemd in a
  # mount namespace of our own then.
  hide=
  if [ -d /run/systemd/seats ] && [ ! -S /run/dbus/system_bus_socket ]; then
    if [ "$(id -u)" = 0 ]; then
      hide=1
    elif [ "$compositor" = mutter ]; then
      echo "SKIP: mutter would wait for logind here, and hiding /run/systemd needs root"
      exit 77
    fi
  fi
  # Nothing of the caller's display or desktop leaks in; settings stay in
  # memory, so nothing is written to the user's dconf or config.
  inner=(env -u DISPLAY -u XAUTHORITY -u WAYLAND_DISPLAY -u GDK_BACKEND -u WAYLAND_SOCKET
         -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS
         TOLVO_WAYLAND_INNER="$work" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
         XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
         XDG_DATA_HOME="$work/home/.local/share" GSETTINGS_BACKEND=memory LC_ALL=C.UTF-8
         dbus-run-session -- bash "${BASH_SOURCE[0]}" "$compositor" "$@")
  if [ -n "$hide" ]; then
    unshare --mount --propagation private bash -c 'mount -t tmpfs -o mode=0755 tolvo-nosystemd /run/systemd && exec "$@"' \
      hide "${inner[@]}"
  else
    "${inner[@]}"
  fi
  exit $?
fi

work=$TOLVO_WAYLAND_INNER
socket=wayland-tolvo
log=$work/compositor.log
case $compositor in
  weston | weston-scale2)
    scale=1
    [ "$compositor" = weston-scale2 ] && scale=2
    cmd=(weston --backend=headless-backend.so --use-pixman --width=1280 --height=800 --scale=$scale
         --debug --idle-time=0 --socket=$socket)
    # A config of the caller's (scripts/screenshot.sh: a plain background), else none.
    if [ -n "${TOLVO_WESTON_INI:-}" ]; then cmd+=(--config="$TOLVO_WESTON_INI"); else cmd+=(--no-config); fi ;;
  mutter)
    cmd=(mutter --headless --wayland --no-x11 --virtual-monitor 1280x800 --wayland-display=$socket) ;;
  kwin)
    # kwin_wayland carries a file capability (cap_sys_resource); where that
    # is outside the bounding set, exec refuses the binary itself. A copy
    # drops the capability, which KWin only uses to raise its limits; it
    # must keep the name, which KWin's own Qt platform plugin checks.
    mkdir -p "$work/bin"
    cp /usr/bin/kwin_wayland "$work/bin/kwin_wayland"
    cmd=("$work/bin/kwin_wayland" --virtual --width 1280 --height 800 --no-lockscreen
         --no-global-shortcuts --no-kactivities --socket $socket) ;;
  *) echo "unknown compositor $compositor" >&2; exit 2 ;;
esac
command -v "${cmd[0]}" >/dev/null || { echo "SKIP: ${cmd[0]} is not installed"; exit 77; }
"${cmd[@]}" >"$log" 2>&1 &
server=$!
stop() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; }
trap stop EXIT
# The socket appears once the compositor listens; a minute covers a loaded
# machine (an idle one takes about a second).
for _ in $(seq 600); do
  [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$XDG_RUNTIME_DIR/$socket" ]; then
  echo "FAIL: $compositor did not start; its log:"
  cat "$log"
  exit 1
fi
export WAYLAND_DISPLAY=$socket TOLVO_COMPOSITOR_LOG=$log
"$@"
status=$?
[ "$status" = 0 ] || { echo "--- the compositor's log"; tail -n 30 "$log"; }
exit "$status"
