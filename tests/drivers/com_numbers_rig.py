#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Stable COM numbers on the real drivers: the rig's guest (rig.py) runs
Debian's own udev (systemd-udevd of the package `udev`, unpacked, never
installed on the host) with the package's rule and helper, and keeps the
record of COM numbers on a disk image across two boots. FTDI adapters
(QEMU's usb-serial, each with its own far end) are plugged in on the command
line or through QMP when the guest asks (guest_com_numbers.sh):

  boot 1: A on port 1 and B on port 2, both new (numbered in the kernel's
          order, whatever order udev's workers run in); then two clones
          with one serial number, an adapter without one (on two ports), one
          with a hostile serial number; the dialog on COM 33; A replugged on
          another port while B is plugged.
  boot 2: B on port 1 and A on port 2 (the kernel's order swapped), the
          clones; the dialog on COM 33, replugged while it holds the port; a
          damaged record and a new adapter.

Each boot checks that "Verbinden" and "Senden" on COM 33 reached A's far end
and not B's. With --without-rule the guest has udev but not our rule: the
fixed table, under which boot 2's COM 33 is B.

Exit 0 when every check passed, 1 on a failure, 77 when QEMU is missing."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rig  # noqa: E402

# The adapters: QEMU device id -> USB serial number ("" gives none).
SERIALS = {"a": "RIG-A", "b": "RIG-B", "c1": "CLONE", "c2": "CLONE", "n": "",
           "h": "../../x\n\x1b[2J\x1b]0;owned\x07", "d": "RIG-D"}
# Adapters on the command line per boot (id, xHCI port); the rest come when the guest asks.
BOOTS = {"1": [("a", 1), ("b", 2)], "2": [("b", 1), ("a", 2), ("c1", 3), ("c2", 4)]}


def udev_tree():
    """Debian's udev, unpacked into the cache once per version."""
    ver = subprocess.run(["apt-cache", "policy", "udev"], capture_output=True, text=True).stdout
    cand = [l.split()[1] for l in ver.splitlines() if l.strip().startswith("Candidate:")]
    if not cand or cand[0] == "(none)":
        sys.exit("com_numbers_rig: no udev in the package lists (apt-get update?)")
    tree = os.path.join(rig.CACHE, "udev_%s" % cand[0])
    os.makedirs(rig.CACHE, exist_ok=True)
    with open(os.path.join(rig.CACHE, "udev.lock"), "w") as lock:
        import fcntl
        fcntl.flock(lock, fcntl.LOCK_EX)
        # /bin (Debian 12) or /usr/bin (Debian 13)
        if not any(os.path.exists(os.path.join(tree, d, "udevadm")) for d in ("bin", "usr/bin")):
            with tempfile.TemporaryDirectory() as tmp:
                rig.run(["apt-get", "download", "-q", "udev=%s" % cand[0]], cwd=tmp, stdout=subprocess.DEVNULL)
                deb = [f for f in os.listdir(tmp) if f.endswith(".deb")][0]
                rig.run(["dpkg-deb", "-x", os.path.join(tmp, deb), tree + ".new"])
                os.rename(tree + ".new", tree)
    return tree


def qmp_plug(qmp, dev, port):
    args = {"driver": "usb-serial", "id": dev, "chardev": dev, "bus": "xhci.0", "port": str(port),
            "serial": SERIALS[dev]}
    r = qmp.cmd("device_add", **args)
    print("rig: plug %s at port %s: %s" % (dev, port, "ok" if "return" in r else r), flush=True)


def boot(a, name, vmlinux, initrd, workdir, disk, extra):
    out = os.path.join(workdir, "out")
    fars = {d: rig.far_end(workdir, "%s-%s" % (name, d)) for d in SERIALS}
    qmp_path = os.path.join(workdir, "qmp-%s.sock" % name)
    append = " ".join([
        "console=ttyS0", "panic=-1", "quiet", "loglevel=3", "tolvo.top=%s" % rig.TOP,
        "tolvo.script=%s" % os.path.join(HERE, "guest_com_numbers.sh"),
        "tolvo.probe=none", "tolvo.dialog=%s" % os.path.abspath(a.dialog),
        "tolvo.ports=%s" % os.path.abspath(a.ports), "tolvo.extra=%s" % extra])
    qemu = [
        "qemu-system-x86_64", "-M", "pc", "-accel", "tcg,thread=multi,tb-size=256", "-cpu", "max", "-smp", a.smp,
        "-m", a.mem, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", vmlinux, "-initrd", initrd, "-append", append,
        "-chardev", "stdio,id=con,signal=off", "-device", "isa-serial,chardev=con,index=0",
        # 15 USB 2 ports: full-speed adapters go on those only.
        "-device", "qemu-xhci,id=xhci,p2=15,p3=1",
        "-drive", "file=%s,if=virtio,format=raw" % disk,
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", "local,id=top,path=%s,security_model=none,readonly=on,multidevs=remap" % rig.TOP,
        "-device", "virtio-9p-pci,fsdev=top,mount_tag=top",
        "-fsdev", "local,id=out,path=%s,security_model=none,multidevs=remap" % out,
        "-device", "virtio-9p-pci,fsdev=out,mount_tag=out",
        "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
    ]
    for d in SERIALS:
        qemu += ["-chardev", "serial,id=%s,path=%s" % (d, fars[d][0])]
    for d, port in BOOTS[name]:
        qemu += ["-device", "usb-serial,id=%s,chardev=%s,bus=xhci.0,port=%d,serial=%s" % (d, d, port, SERIALS[d])]
    print("rig: boot %s: %s" % (name, ", ".join("%s at port %d" % dp for dp in BOOTS[name])), flush=True)
    vm = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    qmp = rig.Qmp(qmp_path)
    rc, target = None, ("a", 1)
    deadline = time.monotonic() + 1500
    console = []
    for raw in vm.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        console.append(line)
        print("guest%s| %s" % (name, line), flush=True)
        words = line.split()
        if line.startswith("@@target "):
            target = (words[1], int(words[2]))
        elif line.startswith("@@plug "):
            qmp_plug(qmp, words[1], int(words[2]))
        elif line.startswith("@@unplug"):
            dev = words[1] if len(words) > 1 and words[1] != "now" else target[0]  # the dialog's "@@unplug now"
            qmp.cmd("device_del", id=dev)
            qmp.wait_event("DEVICE_DELETED")
            print("rig: unplugged %s" % dev, flush=True)
        elif line.startswith("@@replug"):
            qmp_plug(qmp, *target)
        elif line.startswith("@@done "):
            rc = int(words[1])
        if time.monotonic() > deadline:
            print("rig: the guest took too long", flush=True)
            vm.kill()
            break
    vm.wait()
    open(os.path.join(workdir, "console-%s.log" % name), "w").write("\n".join(console) + "\n")
    for _, proc in fars.values():
        proc.terminate()
    logs = {d: open(os.path.join(workdir, "far-%s-%s.log" % (name, d)), errors="replace").read() for d in SERIALS}
    return rc, logs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dialog", required=True)
    ap.add_argument("--ports", required=True)
    ap.add_argument("--helper", required=True, help="the built tolvo_com_number")
    ap.add_argument("--rule", required=True, help="the built 60-tolvo-serial-sample.rules")
    ap.add_argument("--without-rule", action="store_true", help="udev without our rule: the fixed table")
    ap.add_argument("--keep", help="leave the logs and screenshots in this directory")
    ap.add_argument("--smp", default="2")
    ap.add_argument("--mem", default="640")
    a = ap.parse_args()
    for tool in ("qemu-system-x86_64", "socat", "apt-get", "dpkg-deb", "mkfs.ext2"):
        if not shutil.which(tool):
            print("com_numbers_rig: %s missing, skipped" % tool)
            return 77
    if a.dialog == "none":
        print("com_numbers_rig: no dialog built, skipped")
        return 77
    t0 = time.monotonic()
    vmlinux, initrd, pkg = rig.prepare_guest()
    udev = udev_tree()
    workdir = a.keep or tempfile.mkdtemp(prefix="tolvo-comrig-")
    os.makedirs(os.path.join(workdir, "out"), exist_ok=True)
    os.chmod(os.path.join(workdir, "out"), 0o777)
    # The guest's /var/lib/tolvo-serial-sample: survives its reboots, new for every run.
    disk = os.path.join(workdir, "state.img")
    with open(disk, "wb") as f:
        f.truncate(8 << 20)
    rig.run(["mkfs.ext2", "-q", "-F", disk])
    # The guest has a fresh /tmp: a cache under the host's /tmp reaches it
    # through the shared out directory.
    if udev.startswith("/tmp/") and not udev.startswith(rig.TOP + "/"):
        shutil.copytree(udev, os.path.join(workdir, "out", "udev"), symlinks=True)
        udev = "/tmp/out/udev"
    for name in BOOTS:
        extra = "boot=%s;udev=%s;rule=%s;helper=%s;norule=%s" % (
            name, udev, os.path.abspath(a.rule), os.path.abspath(a.helper), "1" if a.without_rule else "")
        rc, logs = boot(a, name, vmlinux, initrd, workdir, disk, extra)
        print("--- host side, boot %s" % name)
        rig.check("boot %s: the guest ran its checks to the end, all passed" % name, rc == 0)
        got = lambda d: "frame: IHA\n" in logs[d] and "frame: IB@\n" in logs[d]  # noqa: E731
        rig.check("boot %s: \"Senden\" on COM 33 reached adapter A's far end" % name, got("a"))
        rig.check("boot %s: and not adapter B's" % name, not got("b") and "frame:" not in logs["b"])
    print("com_numbers_rig: whole run %.1f s" % (time.monotonic() - t0))
    print("com_numbers_rig: %d passed, %d failed; logs in %s" % (rig.checks["passed"], rig.checks["failed"], workdir))
    if not a.keep and rig.checks["failed"] == 0:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if rig.checks["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
