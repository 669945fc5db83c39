#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows program's network ports under Wine, in figures
# (tests/windows/network_wine_bench.cpp): the open of a configured COM
# number against a server that answers every command (the Linux bench's
# own, network_bench --serve), and "Lesen" through Debian's ser2net in
# telnet(rfc2217) mode against the same pty as Wine's COM port, its far end
# playing the module (tests/cli/far_end.py). In a fresh Wine prefix of its
# own, configured in the prefix's %ProgramData%. Called by scripts/bench.sh
# when the Windows build is there; runs on its own as well.
# Usage: bench_windows.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR [ROUNDS]
# (LINUX_BUILD_DIR configured with -DTOLVO_BUILD_BENCH=ON, as bench.sh does)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tests/windows/wine_env.sh" "$@"
win_build=$(cd "$1" && pwd) lin_build=$(cd "$2" && pwd) rounds=${3:-50}
bench=$win_build/tests/windows/network_wine_bench.exe
source "$root/tests/support/ser2net.sh"
command -v ser2net >/dev/null || { echo "bench_windows: no ser2net (scripts/setup.sh installs it)"; exit 1; }
limit=120

wine wineboot -i >/dev/null 2>&1 || { echo "bench_windows: wineboot failed"; exit 1; }
wineserver -w
machine=$(winepath -u "$(wine cmd /c echo "%ProgramData%" 2>/dev/null | tr -d '\r')" 2>/dev/null)
case "$machine" in
  "$WINEPREFIX"/*) ;;
  *) echo "bench_windows: the prefix's ProgramData is not inside its prefix ($machine)"; exit 1 ;;
esac
mkdir -p "$machine/tolvo-serial-sample"
conf=$machine/tolvo-serial-sample/network-ports
echo "the Windows program's network ports under Wine on 127.0.0.1, $rounds rounds each"

coproc serve { exec "$lin_build/bench/network_bench" --serve; }
pids+=("$serve_PID")
read -r answering <&"${serve[0]}" || { echo "bench_windows: the answering server did not start"; exit 1; }
printf '100 rfc2217://127.0.0.1:%s\n' "$answering" >"$conf"
echo -n "rfc2217, a server answering every command, "
wine "$bench" open 100 "$rounds" 2>&1 | tr -d '\r'

python3 "$root/tests/cli/far_end.py" "$work/module" "$work/log" --reply 453141320d >"$work/far.out" 2>&1 &
pids+=($!)
wait_until $limit grep -q '^ready' "$work/far.out" || { echo "bench_windows: the far end did not start"; exit 1; }
tty=$(readlink "$work/module")
telnet_port=$(free_port) raw_port=$(free_port)
ser2net_config "$tty" "$telnet_port" "$raw_port" || { echo "bench_windows: no ser2net example"; exit 1; }
start_ser2net "$telnet_port" "$raw_port" || { echo "bench_windows: ser2net did not start"; exit 1; }
printf '100 rfc2217://127.0.0.1:%s\n' "$telnet_port" >"$conf"
echo -n "rfc2217 through ser2net on a pty, "
wine "$bench" read 100 "$rounds" 2>&1 | tr -d '\r'
wait_until $limit device_free || { echo "bench_windows: ser2net kept the pty"; exit 1; }

# The same pty as Wine's COM 5, no network port configured.
: >"$conf"
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n"COM5"="%s"\n' "$tty" >"$work/ports.reg"
wine reg import "Z:$work/ports.reg" >/dev/null 2>&1 || { echo "bench_windows: no registry entry for COM5"; exit 1; }
wineserver -w
echo -n "the same pty as Wine's COM 5, "
wine "$bench" read 5 "$rounds" 2>&1 | tr -d '\r'
exit 0
