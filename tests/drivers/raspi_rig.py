#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Raspberry Pi 3 B rig: for each Debian release served, that release's
arm64 kernel (as tests/drivers/arm_rig.py fetches it) in
qemu-system-aarch64 -M raspi3b (TCG, its 4 CPUs and 1 GiB) with the board's
device tree from the same kernel package (bcm2837-rpi-3-b.dtb), the arm64
package and driver_probe on the same initramfs (guest_raspi_tests.sh).

Three short boots. "bluetooth": the device tree as Debian ships it, whose
Bluetooth node puts the PL011 under the kernel's serdev, so that it has no
tty; the kernel's console is on the mini UART (ttyS1, COM 2). "pl011": a copy
of that device tree with the Bluetooth node disabled (fdtput), so that the
PL011 is ttyAMA0 (COM 97), its far end a host pty played by
tools/play_module.sh; the console on the mini UART. "mini": the same copy,
the console on the PL011 and the mini UART free, its far end the player.
QEMU gives its first -serial to the PL011 and its second to the mini UART.

QEMU's raspi3b cannot power off: the rig ends it once the guest has said
that its checks are done. Exit 0 when every check passed, 1 on a failure,
77 when something it needs is missing (said why), as arm_rig.py. Times and QEMU's peak
memory are printed."""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import arm_rig
import rig

HERE = rig.HERE
DTB = "bcm2837-rpi-3-b.dtb"
BLUETOOTH = "/soc/serial@7e201000/bluetooth"  # the node that gives the PL011 to serdev


def skip(why):
    raise rig.Missing(why)


def qemu_has_raspi3b():
    out = subprocess.run(["qemu-system-aarch64", "-M", "help"], capture_output=True, text=True, timeout=60)
    return re.search(r"^raspi3b\s", out.stdout, re.M) is not None


def fetch_dtb(release, kernel):
    """The board's device tree from KERNEL's package ("package version"), cached
    beside arm_rig's kernel as it is and as a copy with Bluetooth disabled:
    (as shipped, Bluetooth disabled)."""
    kpkg, kver = kernel.split()
    cache = os.path.join(rig.CACHE, arm_rig.cache_name(kpkg, kver, "raspi3b"))
    os.makedirs(cache, exist_ok=True)
    shipped, freed = os.path.join(cache, DTB), os.path.join(cache, "no-bluetooth-" + DTB)
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(shipped):
            if os.geteuid() != 0:
                skip("fetching %s through the %s chroot needs root (the chroot's namespaces)" % (kpkg, release))
            print("raspi rig: fetching %s %s for its %s (cached in %s)" % (kpkg, kver, DTB, cache), flush=True)
            with tempfile.TemporaryDirectory() as tmp:
                deb = os.path.join(tmp, "kernel.tar")
                with open(deb, "wb") as out:
                    got = arm_rig.chroot_bash(release, 'in_chroot bash -c \'d=$(mktemp -d) && cd "$d" && '
                                              'apt-get download -q "$0" >&2 && tar -cf - *.deb; rm -rf "$d"\' "$1"',
                                              "%s:arm64=%s" % (kpkg, kver), stdout=out, stderr=subprocess.PIPE)
                if got.returncode != 0:
                    skip("%s cannot be fetched: %s" % (kpkg, got.stderr.decode(errors="replace").strip()[-300:]))
                rig.run(["tar", "-xf", deb], cwd=tmp)
                debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
                rig.run(["bash", "-c", 'dpkg-deb --fsys-tarfile "$1" | tar -xf - --wildcards "./usr/lib/*/broadcom/$2"',
                         "-", debs[0], DTB], cwd=tmp)
                found = [os.path.join(d, DTB) for d, _, files in os.walk(os.path.join(tmp, "usr")) if DTB in files]
                if not found:
                    skip("%s has no %s" % (kpkg, DTB))
                shutil.copy(found[0], shipped + ".part")
                os.rename(shipped + ".part", shipped)
        if not os.path.exists(freed):
            shutil.copy(shipped, freed + ".part")
            rig.run(["fdtput", "-t", "s", freed + ".part", BLUETOOTH, "status", "disabled"])
            os.rename(freed + ".part", freed)
    return shipped, freed


def boot(a, image, initrd, dtb, mode, console, serials):
    """One boot: the guest's console lines (on the UART CONSOLE names, the
    -serial of SERIALS that is "stdio") until it says it is done, when the
    rig ends QEMU; its phases, its exit code, its seconds and QEMU's peak RSS
    in MiB. SERIALS: the PL011's and the mini UART's chardev, in QEMU's order."""
    append = ("console=%s panic=-1 quiet loglevel=3 tolvo.console=%s tolvo.script=guest_raspi_tests.sh "
              "tolvo.mode=%s" % (console, console, mode))
    qemu = ["qemu-system-aarch64", "-M", "raspi3b", "-m", "1G",
            "-accel", "tcg,thread=%s,tb-size=%s" % (a.thread, a.tb_size),
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", image, "-initrd", initrd, "-dtb", dtb, "-append", append]
    for i, dev in enumerate(serials):
        qemu += ["-chardev", dev.replace("stdio", "stdio,signal=off") + ",id=uart%d" % i,
                 "-serial", "chardev:uart%d" % i]
    # What comes before a line of the guest's own: the divisor's low byte of
    # each setting of the mini UART, as its model sends it (mini_far_end).
    # The board has no way to power off: QEMU is ended at the guest's end.
    return arm_rig.run_guest(qemu, "raspi", 300, until_done=True,
                             clean=lambda line: line[line.index("@@"):] if "@@" in line else line)


# QEMU's model of the mini UART has no divisor latch: the driver's write of
# the divisor's low byte goes out as a character, before the first frame of
# each open. At 9600 baud (50 MHz base / 9600 = 5208 = 0x1458) that is "X",
# which no frame of the module holds ("@" to "O", and "I"); the mini UART's
# far end drops it before the player sees it. The raw bytes are kept too.
DIVISOR_LOW_9600 = "X"


def mini_far_end(workdir):
    """rig.far_end's module player behind a filter of the divisor's byte."""
    raw = os.path.join(workdir, "far-mini.raw")
    return rig.far_end(workdir, "mini", "tee %s | stdbuf -o0 tr -d %s" % (raw, DIVISOR_LOW_9600))


def main():
    ap = arm_rig.arguments("the consoles and the far ends' logs")
    # One thread for the board's four CPUs: with a thread each, TCG took 60 s
    # and more to boot on two busy cores, 2.5 s so.
    ap.add_argument("--thread", default="single", help="TCG's threads: single or multi")
    a = ap.parse_args()
    if shutil.which("qemu-system-aarch64") and not qemu_has_raspi3b():
        return arm_rig.missing_result("raspi", ["this QEMU has no raspi3b machine"])
    return arm_rig.run_releases(a, "raspi", ("qemu-system-aarch64", "socat", "dpkg-deb", "readelf", "bash", "fdtput"),
                                lambda r: arm_rig.find_programs(a, r, ("arm64",)), run_release,
                                "consoles and far ends")


def far_frames(lines, far, check, release, mode):
    """The guest's "@@frame" lines (what it sent), each found in the far end's log."""
    frames = [m for m in (re.match(r"@@frame (\S+) (\S+) (.*)$", l) for l in lines) if m]
    check("%s: the guest sent frames" % mode, bool(frames))
    for m in frames:
        check("%s: far end: %s's %s arrived as %s CR" % (mode, m.group(1), m.group(3), m.group(2)),
              "frame: %s\n" % m.group(2) in far)
    check("%s: far end: input requests (I CR) arrived" % mode, "frame: I\n" in far)


def run_release(a, release, root, programs, workdir):
    def check(what, ok):
        rig.check("%s: %s" % (release, what), ok)
    t0 = time.monotonic()
    image, modules, busybox, kernel, _ = arm_rig.fetch_guest(release, root)
    shipped, freed = fetch_dtb(release, kernel)
    os.makedirs(workdir, exist_ok=True)
    deb, probe = programs["arm64"]
    x = os.path.join(workdir, "pkg-arm64")
    shutil.rmtree(x, ignore_errors=True)
    rig.run(["dpkg-deb", "-x", deb, x])
    progs = {p: os.path.join(x, "usr", "bin", p) for p in arm_rig.PROGRAMS}
    progs["driver_probe"] = probe
    initrd = os.path.join(workdir, "initrd.cpio")
    arm_rig.initramfs(initrd, busybox, modules, root, {"arm64": progs}, script="guest_raspi_tests.sh")
    t_prep = time.monotonic() - t0
    times, peaks = {}, []

    # The device tree as shipped: Bluetooth has the PL011, whose far end is a
    # file, to see that nothing of ours reaches it.
    pl011_out = os.path.join(workdir, "pl011-bluetooth.out")
    print("raspi rig: booting %s on raspi3b, %s as shipped" % (kernel, DTB), flush=True)
    lines, phases, rc, times["bluetooth"], peak = boot(a, image, initrd, shipped, "bluetooth", "ttyS1",
                                                       ["file,path=%s" % pl011_out, "stdio"])
    peaks.append(peak)
    open(os.path.join(workdir, "console-bluetooth.log"), "w").write("\n".join(lines) + "\n")
    check("bluetooth: the guest ran its checks to the end on the mini UART (QEMU's second serial), all passed",
          rc == 0)
    times["bluetooth-booted"] = phases.get("booted", 0)
    on_pl011 = open(pl011_out, "rb").read() if os.path.exists(pl011_out) else b""
    check("bluetooth: nothing of ours on the PL011 (%d bytes there)" % len(on_pl011), b"OEJ" not in on_pl011)

    # Bluetooth disabled: the PL011 is a tty, its far end the player.
    for mode, console, tested in (("pl011", "ttyS1", 0), ("mini", "ttyAMA0", 1)):
        link, player = rig.far_end(workdir, mode) if mode == "pl011" else mini_far_end(workdir)
        serials = ["stdio", "stdio"]
        serials[tested] = "serial,path=%s" % link
        print("raspi rig: booting with Bluetooth disabled, the console on %s, the %s free" %
              (console, "PL011" if mode == "pl011" else "mini UART"), flush=True)
        lines, phases, rc, times[mode], peak = boot(a, image, initrd, freed, mode, console, serials)
        peaks.append(peak)
        rig.stop(player)
        open(os.path.join(workdir, "console-%s.log" % mode), "w").write("\n".join(lines) + "\n")
        check("%s: the guest ran its checks to the end, all passed" % mode, rc == 0)
        far_frames(lines, open(os.path.join(workdir, "far-%s.log" % mode), errors="replace").read(), check, release,
                   mode)

    print("raspi rig times: %s: guest ready %.1f s; boots: Bluetooth %.1f s (to the first command %.1f s), "
          "PL011 %.1f s, mini UART %.1f s; whole run %.1f s; QEMU peak RSS %.0f MiB" %
          (release, t_prep, times["bluetooth"], times["bluetooth-booted"], times["pl011"], times["mini"],
           time.monotonic() - t0, max(peaks)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
