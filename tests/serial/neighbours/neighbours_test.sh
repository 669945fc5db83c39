#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Our port table next to the programs Linux users run on the same port:
# minicom, picocom, pyserial (default and exclusive=True), a plain open() and a
# lock-file-and-TIOCEXCL holder as Qt-based terminals are. Both directions,
# as root and as a non-root user in dialout that the test makes. The far end
# is the README's socat recipe: a pty linked at /dev/ttyUSB31 (COM 64) with
# tools/play_module.sh answering. Runs as root, inside a mount namespace with
# its own /dev (no serial nodes) and its own /run/lock.
# The port list (tolvo_serial_ports) is checked on the same scenes.
# Usage: neighbours_test.sh PORT_PROBE PORT_LIST [TABLE.md]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to make the user and the /dev link"; exit 77; }
if [ -z "${TOLVO_SANDBOXED:-}" ]; then
  probe=$(readlink -f "$1") list=$(readlink -f "$2")
  TOLVO_SANDBOXED=1 exec bash "$root/tests/support/sandbox.sh" bash "$0" "$probe" "$list" "${@:3}"
fi
source "$root/tests/support/checks.sh"
mount -t tmpfs -o mode=1777 tolvo-lock /run/lock || { echo "FAIL: private /run/lock"; exit 1; }
# Ptys of our own: the shared devpts keeps its ptmx closed to non-root users,
# who need one for the terminal programs.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 tolvo-pts /dev/pts ||
  { echo "FAIL: private devpts"; exit 1; }
table=${3:-}
dev=/dev/ttyUSB31 com=64 lock=/run/lock/LCK..ttyUSB31
# One of its own per run: another run on the same machine removes its user
# when it ends.
user=tolvo-nb$$
work=$(mktemp -d)
chmod 755 "$work"
cp "$1" "$work/port_probe"
cp "$2" "$work/tolvo_serial_ports"
cp "$here/neighbour.py" "$work/"
mkdir "$work/home"
# minicom without the modem's init and reset strings.
printf 'pu minit\npu mreset\n' >"$work/home/.minirc.dfl"
chmod -R a+rX "$work"

made_user=
cleanup() {
  [ -n "${far:-}" ] && kill "$far" 2>/dev/null
  [ -n "${far2:-}" ] && kill "$far2" 2>/dev/null
  wait 2>/dev/null
  [ -n "$made_user" ] && userdel "$user" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin -G dialout "$user" ||
    { echo "FAIL: useradd"; exit 1; }
  made_user=1
fi

as() {  # as WHO COMMAND...
  local who=$1; shift
  if [ "$who" = root ]; then HOME=$work/home "$@"; else runuser -u "$user" -- env HOME="$work/home" "$@"; fi
}

# Polls COMMAND until it succeeds, for at most LIMIT seconds: generous, for a
# loaded machine; an idle one never comes near them.
wait_until() {  # wait_until LIMIT COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.05; done
}
limit=60

socat pty,rawer,link=$dev,group=dialout,perm=0660 EXEC:"$root/tools/play_module.sh" 2>"$work/frames" &
far=$!
wait_until $limit test -e $dev || { echo "FAIL: socat made no $dev"; exit 1; }
pts=$(readlink -f $dev)
# A second port only root may open, for the port list's "not permitted".
socat pty,rawer,link=/dev/ttyACM5,perm=0600 PIPE 2>/dev/null &
far2=$!
wait_until $limit test -e /dev/ttyACM5 || { echo "FAIL: socat made no /dev/ttyACM5"; exit 1; }

# The port list's row for COM N, as WHO; it must exit 0.
list_row() {  # list_row WHO COM
  local out
  out=$(as "$1" "$work/tolvo_serial_ports") || { echo "exit status $?"; return; }
  awk -v com="$2" '$1 == com' <<<"$out"
}
list_says() {  # list_says WHO COM TEXT: the row ends in TEXT (a pattern)
  local row
  row=$(list_row "$1" "$2")
  [[ "$row" =~ $3$ ]] || { echo "    row: $row"; return 1; }
}

# The neighbour and everything it started (script puts minicom in a session
# of its own, so the tree is followed, not the session).
neighbour_pids() {
  local s line rest p q
  local -A parent=()
  for s in /proc/[0-9]*/stat; do
    # A process may end between the glob and the read; the redirection's
    # error is bash's own, so the braces take it too.
    { read -r line <"$s"; } 2>/dev/null || continue
    rest=${line##*) }
    set -- $rest
    p=${s#/proc/}
    parent[${p%/stat}]=$2
  done
  for p in "${!parent[@]}"; do
    for ((q = p; q > 1; q = ${parent[$q]:-0})); do
      [ "$q" = "$root_pid" ] && { echo "$p"; break; }
    done
  done
}
holds_port() {  # does the neighbour's session have the pty open?
  local p fd
  for p in $(neighbour_pids); do
    for fd in /proc/"$p"/fd/*; do [ "$(readlink "$fd" 2>/dev/null)" = "$pts" ] && return 0; done 2>/dev/null
  done
  return 1
}
alive() { [ -n "$(neighbour_pids)" ]; }
# The neighbour has set its line up and waits in its main loop: each says so
# only once the port is open and configured. Having the pty open is not
# enough: picocom opens it, then sets the line, and a scene that read the
# settings in between took picocom's own change for ours.
ready() {  # ready NAME
  case $1 in
    picocom) grep -q 'Terminal ready' "$work/n.out" ;;
    minicom) grep -q 'Press CTRL-A Z' "$work/n.out" ;;
    *) grep -q '^opened' "$work/n.out" ;;
  esac
}

start_neighbour() {  # start_neighbour WHO NAME
  local who=$1 name=$2 pre=(env HOME="$work/home" TERM=xterm LC_ALL=C) cmd  # ready() reads their English
  [ "$who" = root ] || pre=(runuser -u "$user" -- "${pre[@]}")
  case $name in
    minicom | picocom) cmd=(script -qfec "$name $([ $name = minicom ] && echo -D) $dev" /dev/null) ;;
    *) cmd=(/usr/bin/python3 "$work/neighbour.py" "$name" $dev) ;;
  esac
  # Emptied here, not by the child's redirection: until a loaded machine runs
  # the child, the last neighbour's words would be read as this one's.
  : >"$work/n.out"
  # The root of the tree neighbour_pids follows.
  "${pre[@]}" "${cmd[@]}" </dev/null >>"$work/n.out" 2>&1 3>&- &
  root_pid=$!
}
# Each process of the tree as it was, by its number and start time: one
# whose parent ended first (the script wrapper round picocom and minicom)
# leaves the tree, and may still hold the port and its flock on a loaded
# machine. The start time tells a number used again by another process of
# the machine (the sandbox shares the pids), which is never signalled.
started() {  # started PID: when that process started, as /proc tells it; fails once it has ended (a zombie has)
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  set -- ${line##*) }
  [ "$1" != Z ] && echo "${20}"
}
running() { [ "$(started "${1%:*}")" = "${1#*:}" ]; }  # running PID:START
ended() { local x; for x; do ! running "$x" || return 1; done; }
stop_neighbour() {
  local p x start procs=()
  for p in $(neighbour_pids); do
    start=$(started "$p") && procs+=("$p:$start")
  done
  for x in "${procs[@]}"; do running "$x" && kill -TERM "${x%:*}" 2>/dev/null; done
  if ! wait_until 20 ended "${procs[@]}"; then
    for x in "${procs[@]}"; do running "$x" && kill -KILL "${x%:*}" 2>/dev/null; done
    wait_until 20 ended "${procs[@]}" || fail "a neighbour outlived SIGKILL"
  fi
  wait "$root_pid" 2>/dev/null
  rm -f "$lock"  # what a killed neighbour left
}

rows=()
record() { rows+=("| $1 | $2 | $3 | $4 |"); }
lock_gone() { [ ! -e "$lock" ]; }
# "asked Q replies R bytes B": each request answered, and all 3 bytes of each
# answer reached us.
all_replies() { [[ "$1" =~ ^asked\ ([0-9]+)\ replies\ ([0-9]+)\ bytes\ ([0-9]+)$ ]] &&
  [ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[3]}" = $((3 * BASH_REMATCH[1])) ]; }

# Nobody else on the port: the recipe connects, as root and as the user.
for who in root "$user"; do
  out=$( (sleep 0.6) | as "$who" "$work/port_probe" hold $com | tail -1)
  check "alone, ours as $who: connects and gets every reply ($out)" all_replies "$out"
  check "alone, ours as $who: no lock file left after the program ended" lock_gone
done

for who in root "$user"; do
  check "port list as $who: COM 64 is the pty behind $dev, free" \
    list_says "$who" 64 "^64 +$dev +pseudo-terminal $pts +free"
done
check "port list as root: COM 70 free" list_says root 70 "free"
# A pty of root's: joining its group (tty) would not help, so none is named.
check "port list as user: COM 70 not permitted, and who owns it" \
  list_says "$user" 70 "not permitted: the device is root:tty, mode 0600, and no group for users may read and write it"
# With no /dev nodes at all: it says so, and exits 0.
empty_list() {
  local out
  out=$(unshare --mount bash -c 'mount -t tmpfs none /dev && "$1"' _ "$work/tolvo_serial_ports") &&
    [ "$(head -n1 <<<"$out")" = "No port of COM 1-128 exists (/dev/ttyS0-31, ttyUSB0-31, ttyACM0-31, ttyAMA0-31)." ] &&
    # and which numbering of USB adapters is in force: here, with no rule, the fixed table
    grep -q "COM numbers by the fixed table" <<<"$out"
}
check "port list with no port at all: says so, exit 0" empty_list

neighbours=(minicom picocom pyserial pyserial-exclusive plain lockfile)
whos=(root "$user")
short() { [ "$1" = root ] && echo root || echo user; }

# Ours holding the port, asking for the inputs, until stop_holding; what it
# got is the last line of $work/probe.out. LATE_MS: how long it waits at the
# end for replies still owed (the default: until all came, generously).
start_holding() {  # start_holding WHO [LATE_MS]
  rm -f "$work/go" && mkfifo -m 666 "$work/go"
  : >"$work/probe.out"  # the last probe's "holding" is not this one's
  as "$1" "$work/port_probe" hold $com ${2:-} <"$work/go" >>"$work/probe.out" &
  probe=$!
  exec 3>"$work/go"  # the probe holds the port until this closes
  wait_until $limit grep -q holding "$work/probe.out" || fail "ours as $(short "$1"): did not start holding"
}
# How many requests the far end has answered so far.
frames() { grep -c '^frame: I$' "$work/frames"; }
stop_holding() {
  exec 3>&-
  wait "$probe"
}

# A second copy of ours, either user, while the first holds the port.
for first in root "$user"; do
  for second in root "$user"; do
    start_holding "$first"
    out=$(as "$second" "$work/port_probe" connect $com 3>&-)
    stop_holding
    check "ours as $(short "$first") holding, a second copy as $(short "$second"): refused" [ "$out" = refused ]
    check "ours as $(short "$first") holding, a second copy as $(short "$second"): the first got every reply" \
      all_replies "$(tail -1 "$work/probe.out")"
  done
done

# They hold the port; we press "Verbinden".
for n in "${neighbours[@]}"; do
  for them in "${whos[@]}"; do
    for us in "${whos[@]}"; do
      what="$n held by $(short "$them"), ours as $(short "$us")"
      start_neighbour "$them" "$n"
      if ! wait_until $limit eval 'holds_port && ready "$n"'; then
        fail "$what: the neighbour did not get the port: $(tr -cd '[:print:]\n' <"$work/n.out" | tail -2)"
        stop_neighbour; continue
      fi
      # Both take the lock file before they open the port.
      [ "$n" = lockfile ] || [ "$n" = minicom ] && { lock_gone && fail "$what: the neighbour's lock file is missing"; }
      before=$(stty -g -F $dev)
      out=$(as "$us" "$work/port_probe" connect $com)
      after=$(stty -g -F $dev)
      # A root holder that takes no lock is out of a normal user's sight.
      expect=refused
      [ "$them" = root ] && [ "$us" != root ] && { [ "$n" = pyserial ] || [ "$n" = plain ]; } && expect=ok
      check "$what: ours says $expect" [ "$out" = "$expect" ]
      case $n:$them:$us in
        minicom:root:root | plain:root:root | minicom:user:*)
          check "$what: port list names the holder" \
            list_says "$us" $com "held by $([ $n = plain ] && echo python3 || echo $n) \(PID [0-9]+\)" ;;
        minicom:root:user)
          check "$what: port list names the lock file's process" \
            list_says "$us" $com "held: /var/lock/LCK..ttyUSB31 names minicom \(PID [0-9]+\)" ;;
        pyserial-exclusive:root:user)
          check "$what: port list names the holder of the flock" \
            list_says "$us" $com "held by python3 \(PID [0-9]+\), which locks it" ;;
      esac
      [ "$out" = refused ] && check "$what: their line settings unchanged" [ "$before" = "$after" ]
      record "$n" "$(short "$them")" "$(short "$us")" \
        "$([ "$out" = refused ] && echo '"Kann Port nicht öffnen"' || echo 'connects (holder not visible)')"
      stop_neighbour
    done
  done
done

# Has the neighbour decided? The Python ones say so; the terminal programs
# quit when refused and say that they are ready when they are in.
decided() {
  case $1 in
    minicom | picocom) ! alive || ready "$1" ;;
    *) grep -qE '^(opened|refused)' "$work/n.out" || ! alive ;;
  esac
}
admitted() {
  case $1 in
    minicom | picocom) alive && holds_port && ready "$1" ;;
    *) grep -q '^opened' "$work/n.out" ;;
  esac
}

# We hold the port and keep asking for the inputs; they try to open it.
for n in "${neighbours[@]}"; do
  for us in "${whos[@]}"; do
    for them in "${whos[@]}"; do
      what="ours as $(short "$us") holding, $n as $(short "$them")"
      # End any partial frame an earlier neighbour left at the far end (minicom
      # sends a byte as it quits), so that our first request is answered.
      printf '\r' >$dev
      expect=refused
      [ "$them" = root ] && { [ "$n" = pyserial ] || [ "$n" = plain ]; } && expect=admitted
      # An admitted neighbour takes replies that are then owed to us for ever.
      start_holding "$us" "$([ $expect = admitted ] && echo 300)"
      ours=$(awk '/^holding/ {print $2}' "$work/probe.out")
      check "$what: our lock file names our program" [ "$(cat "$lock" 2>/dev/null)" = "$(printf "%10d" "$ours")" ]
      start_neighbour "$them" "$n"
      wait_until $limit decided "$n" || fail "$what: the neighbour neither got in nor gave up"
      outcome=refused
      admitted "$n" && outcome=admitted
      # A few more requests answered, for an admitted neighbour to take replies from.
      seen=$(frames)
      wait_until $limit eval '[ $(frames) -ge $((seen + 3)) ]' || fail "$what: the far end answered no more requests"
      stop_holding
      got=$(tail -1 "$work/probe.out")
      check "$what: our lock file gone after our program ended" lock_gone
      stop_neighbour
      check "$what: they are $expect" [ "$outcome" = "$expect" ]
      [ "$outcome" = "$expect" ] || echo "    they said: $(tr -cd '[:print:]\n' <"$work/n.out" | tail -2)"
      if [ "$outcome" = refused ]; then
        check "$what: every byte of every reply reached us ($got)" all_replies "$got"
        record "$n" "$(short "$us") (ours)" "$(short "$them")" "refused; $got reached us"
      else
        stolen=$(grep -o 'bytes [0-9]*' "$work/n.out" | tail -1)
        record "$n" "$(short "$us") (ours)" "$(short "$them")" "opens (root passes TIOCEXCL); it took ${stolen:-?}, ours: $got"
      fi
    done
  done
done

if [ -n "$table" ]; then
  { echo "| other program | holder | opener | result |"
    echo "|---|---|---|---|"
    printf '%s\n' "${rows[@]}"; } >"$table"
fi
echo "neighbours: $passes passed, $failures failed"
[ "$failures" = 0 ]
