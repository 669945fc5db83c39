#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# udev's workers at once, wave after wave: the COM-number helper run for 32
# ttys at the same moment in a fake tree (--root), as at boot, 50 times, with
# 4- and 8-port adapters (all ports on one interface) among single ones.
# Between waves the adapters come back in another order, so that the kernel
# numbers their ttys otherwise; two adapters without a serial number move to
# another hub port each time (new to the record: the full range gives them
# the numbers of the absent adapters seen longest ago). Prints the figures;
# fails only where a number is given twice in a wave, a port with a kept
# number gets another, or a tty gets none.
# Usage: com_numbers_stress.py HELPER [WAVES] [--keep DIR]
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

STATE = "var/lib/tolvo-serial-sample"
LINKS = "dev/serial/tolvo"


class Adapter:
    def __init__(self, name, ports, serial, port_numbers, hub, moves=False):
        self.name, self.ports, self.serial = name, ports, serial
        self.port_numbers, self.hub, self.moves = port_numbers, hub, moves


def world():
    a = [Adapter("quad-A", 4, "QUAD-A", True, "1"), Adapter("quad-B", 4, "QUAD-B", True, "2"),
         Adapter("octo-noserial", 8, None, True, "3"), Adapter("octo-noportnumber", 8, "OCTO-1", False, "4")]
    a += [Adapter(f"single-{i}", 1, f"SN{i:04d}", True, f"5.{i + 1}") for i in range(6)]
    a += [Adapter(f"moving-{i}", 1, None, True, f"6.{i + 1}", moves=True) for i in range(2)]
    assert sum(x.ports for x in a) == 32
    return a


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def plug(root, adapters, rng, wave):
    """A fresh tree of the adapters in a shuffled order; returns [(tty, adapter, place, devpath)]."""
    for d in ("sys", "dev"):
        shutil.rmtree(os.path.join(root, d), ignore_errors=True)
    os.makedirs(os.path.join(root, "sys/class/tty"))
    os.makedirs(os.path.join(root, LINKS))
    order = adapters[:]
    rng.shuffle(order)
    ttys, n = [], 0
    for a in order:
        hub = f"7.{wave % 4 + 1}.{a.hub[-1]}" if a.moves else a.hub
        dev = f"/devices/pci0000:00/0000:00:14.0/usb1/1-{hub}"
        iface = f"{dev}/1-{hub}:1.0"
        s = root + "/sys"
        write(s + dev + "/idVendor", "0710\n" if a.ports > 1 else "0403\n")
        write(s + dev + "/idProduct", f"78{a.ports:02d}\n" if a.ports > 1 else "6001\n")
        write(s + dev + "/devpath", hub + "\n")
        if a.serial:
            write(s + dev + "/serial", a.serial + "\n")
        write(s + iface + "/bInterfaceNumber", "00\n")
        # a driver may register its ports out of their order; without
        # port_number only the kernel's order tells them apart
        places = list(range(a.ports))
        if a.port_numbers:
            rng.shuffle(places)
        for place in places:
            tty = f"ttyUSB{n}"
            n += 1
            devpath = f"{iface}/{tty}/tty/{tty}"
            os.makedirs(s + devpath)
            if a.port_numbers:
                write(f"{s}{iface}/{tty}/port_number", f"{place}\n")
            os.symlink("../../" + devpath[1:], f"{s}/class/tty/{tty}")
            write(f"{root}/dev/{tty}", "")
            ttys.append((tty, a, place, devpath))
    return ttys


def wave(helper, root, ttys):
    """All helpers at once; each one's link made as it ends, as udev does. Returns {tty: COM or 0}, stderr."""
    procs = {}
    for tty, _, _, devpath in ttys:
        p = subprocess.Popen([helper, "--root", root, devpath], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs[p.pid] = (tty, p)
    got, errs = {}, []
    while procs:
        pid, status = os.waitpid(-1, 0)
        tty, p = procs.pop(pid)
        p.returncode = os.waitstatus_to_exitcode(status)
        out, err = p.stdout.read().decode(), p.stderr.read().decode()
        p.stdout.close()
        p.stderr.close()
        errs.append(err)
        com = int(out[len("TOLVO_COM="):]) if out.startswith("TOLVO_COM=") else 0
        got[tty] = com
        if com:
            link = f"{root}/{LINKS}/COM{com}"
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink("../../" + tty, link)
    return got, errs


def main():
    args = sys.argv[1:]
    keep = None
    if "--keep" in args:
        keep = args[args.index("--keep") + 1]
        del args[args.index("--keep"):args.index("--keep") + 2]
    if not args:
        sys.exit("usage: com_numbers_stress.py HELPER [WAVES] [--keep DIR]")
    helper, waves = os.path.abspath(args[0]), int(args[1]) if len(args) > 1 else 50
    root = keep or tempfile.mkdtemp(prefix="tolvo-com-stress-")
    os.makedirs(os.path.join(root, STATE), exist_ok=True)
    os.chmod(os.path.join(root, STATE), 0o755)
    rng = random.Random(1234)
    adapters = world()
    kept = {}  # (adapter, place) -> COM, for adapters that do not move
    duplicates = missing = changed = damaged = took_over = runs = 0
    times = []
    for w in range(waves):
        ttys = plug(root, adapters, rng, w)
        start = time.monotonic()
        got, errs = wave(helper, root, ttys)
        times.append(time.monotonic() - start)
        runs += len(ttys)
        coms = [c for c in got.values() if c]
        duplicates += len(coms) - len(set(coms))
        missing += sum(1 for c in got.values() if not c)
        damaged += sum(e.count(" damaged: ") for e in errs)
        took_over += sum(e.count("taken from the adapter seen longest ago") for e in errs)
        for tty, a, place, _ in ttys:
            if a.moves or not got[tty]:
                continue
            if kept.setdefault((a.name, place), got[tty]) != got[tty]:
                changed += 1
    times.sort()
    print(f"{waves} waves of {len(ttys)} helpers at once ({runs} runs; adapters: 2 x 4 ports, 2 x 8 ports, "
          f"6 single, 2 single moving hub port every wave)")
    print(f"duplicate numbers in a wave: {duplicates}")
    print(f"ttys without a number: {missing}")
    print(f"kept numbers changed: {changed} (of {len(kept)} ports that keep theirs)")
    print(f"damaged records met: {damaged}")
    print(f"numbers taken from the adapter seen longest ago: {took_over}")
    print(f"wave time: median {times[len(times) // 2] * 1000:.0f} ms, max {times[-1] * 1000:.0f} ms")
    if not keep:
        shutil.rmtree(root)
    sys.exit(1 if duplicates or missing or changed or damaged else 0)


if __name__ == "__main__":
    main()
