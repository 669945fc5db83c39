#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The real-driver rig: boots Debian's own kernel in a QEMU guest (TCG) with
an ISA 16550 (ttyS1, COM 2), a PCI 16550 (ttyS4, COM 5) and an FTDI USB
adapter (ttyUSB0, COM 33) on xHCI, plus a CDC-ACM gadget inside the guest
(ttyACM0, COM 65), and runs the build's own binaries there (guest_tests.sh).
The far ends are host ptys played by tools/play_module.sh. It unplugs and
plugs back the adapter when the guest asks, and checks the far ends' logs and
QEMU's trace of what the guest drivers asked of the UARTs.

Exit 0 when every check passed, 1 on a failure, 77 when QEMU is missing.
Times and QEMU's peak memory are printed; scripts/bench.sh shows them."""
import argparse
import bz2
import fcntl
import json
import lzma
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                     "tolvo_serial_sample", "guest")
# The drivers under test and what the guest needs to reach the host's root.
MODULES = ["9p", "9pnet_virtio", "virtio_pci", "xhci_pci", "ftdi_sio", "cdc_acm",
           "dummy_hcd", "libcomposite", "usb_f_acm",
           # the disk that keeps the record of COM numbers across boots (ext2, no checksums)
           "virtio_blk", "ext4", "crc32c_generic"]
ADAPTER = "driver=usb-serial,id=ftdi,chardev=ftdi,bus=xhci.0,serial=RIG-FTDI-1"

checks = {"passed": 0, "failed": 0}
# TOLVO_RIGS_REQUIRED=1 (the test command's): what a rig needs and misses is
# a failure, not a skip, so that lost coverage cannot pass as "skipped".
REQUIRED = os.environ.get("TOLVO_RIGS_REQUIRED") == "1"
# Time-outs of the host's own steps (apt, dpkg, a build in a chroot), in s.
STEP_TIMEOUT = 900


class Missing(Exception):
    """Something a rig needs is missing (said why): a skip, or a failure
    where TOLVO_RIGS_REQUIRED=1."""


class GuestTimeout(Exception):
    """The guest said nothing more within its time."""


# What a rig started and stops at its end, however it ends: QEMU, socat and
# the players, each in a process group of its own.
_started = []


def start(cmd, **kw):
    proc = subprocess.Popen(cmd, start_new_session=True, **kw)
    _started.append(proc)
    return proc


def stop(proc):
    """Ends PROC's process group (TERM, then KILL after 10 s) and waits for PROC."""
    if proc in _started:
        _started.remove(proc)
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 30)):
        if proc.poll() is not None:
            break
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # what PROC started and left behind
    except (ProcessLookupError, PermissionError):
        pass


def stop_all():
    while _started:
        stop(_started.pop())


def end_on_signals():
    """TERM, INT and HUP end the rig as an exit does: its finally blocks stop
    what it started and remove its directory."""
    def handler(signum, _):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, handler)


def lines_of(stream, deadline):
    """The lines of STREAM (a pipe) as they come, until it ends; GuestTimeout
    once time.monotonic() passes DEADLINE, whether or not the guest prints:
    the wait is a select() of at most a second at a time."""
    fd, buf = stream.fileno(), b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise GuestTimeout()
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            if buf:
                yield buf
            return
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            yield line


def check(what, ok):
    print(("ok:   " if ok else "FAIL: ") + what, flush=True)
    checks["passed" if ok else "failed"] += 1


def run(cmd, **kw):
    kw.setdefault("timeout", STEP_TIMEOUT)
    return subprocess.run(cmd, check=True, **kw)


def kernel_package():
    # The metapackage's first dependency is the kernel, whatever its version
    # looks like (linux-image-6.1.0-60-amd64, linux-image-6.12.117+deb13-amd64).
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
    m = re.search(r"^\s*Depends: (linux-image-[^\s<>]+)$", out, re.M)
    if not m:
        sys.exit("rig: no linux-image-amd64 in the package lists (apt-get update?)")
    pkg = m.group(1)
    ver = subprocess.run(["apt-cache", "policy", pkg], capture_output=True, text=True).stdout
    vm = re.search(r"Candidate: (\S+)", ver)
    return pkg, vm.group(1) if vm else "unknown"


def zstd_decompress(data):
    # Python has no zstd of its own before 3.14: Debian's zstd tool.
    if not shutil.which("zstd"):
        sys.exit("rig: the kernel is compressed with zstd, and zstd is missing (scripts/setup.sh installs it)")
    return subprocess.run(["zstd", "-dcq"], input=data, capture_output=True, check=True).stdout


# What a kernel or a module is compressed with, known by its first bytes.
DECOMPRESS = [
    (b"\xfd7zXZ\x00", "xz", lambda d: lzma.LZMADecompressor().decompress(d)),
    (b"\x5d\x00\x00", "lzma", lambda d: lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(d)),
    (b"\x1f\x8b", "gzip", lambda d: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(d)),
    (b"BZh", "bzip2", lambda d: bz2.BZ2Decompressor().decompress(d)),
    (b"\x28\xb5\x2f\xfd", "zstd", zstd_decompress),
]
MODULE_SUFFIXES = (".ko", ".ko.xz", ".ko.zst", ".ko.gz")


def decompress(data, what):
    for magic, name, fn in DECOMPRESS:
        if data.startswith(magic):
            return fn(data)
    sys.exit("rig: %s is compressed in a way the rig does not know (first bytes %s)" % (what, data[:6].hex()))


def kernel_elf(image):
    """The ELF kernel inside a bzImage: its setup header says where the
    compressed payload lies (boot protocol 2.08 and later), and the payload's
    first bytes how it is compressed. The build appends the size, 4 bytes."""
    if image[0x202:0x206] != b"HdrS" or int.from_bytes(image[0x206:0x208], "little") < 0x208:
        sys.exit("rig: the kernel image is no bzImage of boot protocol 2.08 or later")
    setup = ((image[0x1f1] or 4) + 1) * 512
    offset = int.from_bytes(image[0x248:0x24c], "little")
    length = int.from_bytes(image[0x24c:0x250], "little")
    payload = image[setup + offset:setup + offset + length]
    elf = decompress(payload[:-4] if payload.startswith(b"\x28\xb5\x2f\xfd") else payload, "the kernel")
    assert elf[:4] == b"\x7fELF", "no ELF kernel inside the image"
    return elf


def module_index(root):
    index = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            for suffix in MODULE_SUFFIXES:
                if f.endswith(suffix):
                    index[f[:-len(suffix)].replace("-", "_")] = os.path.join(dirpath, f)
    return index


def module_data(path):
    data = open(path, "rb").read()
    return data if path.endswith(".ko") else decompress(data, path)


def builtin_modules(root):
    names = set()
    for dirpath, _, files in os.walk(root):
        if "modules.builtin" in files:
            for line in open(os.path.join(dirpath, "modules.builtin")):
                names.add(os.path.basename(line.strip()).split(".ko")[0].replace("-", "_"))
    return names


def depends(data):
    m = re.search(rb"\x00depends=([^\x00]*)\x00", data)
    return [d.replace("-", "_") for d in m.group(1).decode().split(",") if d] if m else []


def load_order(index, wanted, builtin=frozenset()):
    """The modules to load, each after those it needs, with their
    uncompressed data; those built into the kernel need no loading."""
    order, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        if name not in index:
            if name in builtin:
                return
            sys.exit("rig: the kernel has no module %s" % name)
        data = module_data(index[name])
        for d in depends(data):
            visit(d)
        order.append((name, data))
    for w in wanted:
        visit(w)
    return order


def cpio_newc(entries):
    """entries: (name, mode, data or None for a directory)."""
    out = bytearray()
    ino = 1
    for name, mode, data in entries + [("TRAILER!!!", 0, b"")]:
        data = data or b""
        nb = name.encode() + b"\0"
        hdr = "070701" + "".join("%08X" % v for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0))
        out += hdr.encode() + nb
        out += b"\0" * ((4 - len(out) % 4) % 4)
        out += data
        out += b"\0" * ((4 - len(out) % 4) % 4)
        ino += 1
    return bytes(out)


def prepare_guest():
    """The guest kernel (vmlinux, for a direct PVH boot) and an initramfs of
    busybox and the modules, cached per kernel package version."""
    pkg, ver = kernel_package()
    cache = os.path.join(CACHE, "%s_%s" % (pkg, ver))
    os.makedirs(cache, exist_ok=True)
    # Both rigs run at once: one prepares, the other waits for it.
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _prepare_guest(pkg, ver, cache)


def _prepare_guest(pkg, ver, cache):
    vmlinux, initrd = os.path.join(cache, "vmlinux"), os.path.join(cache, "initrd.cpio")
    init_src = open(os.path.join(HERE, "guest_init.sh"), "rb").read() + ("# %s\n" % " ".join(MODULES)).encode()
    stamp = os.path.join(cache, "init.sh")
    if os.path.exists(vmlinux) and os.path.exists(initrd) and os.path.exists(stamp) \
            and open(stamp, "rb").read() == init_src:
        return vmlinux, initrd, pkg
    print("rig: preparing the guest kernel %s %s (cached in %s)" % (pkg, ver, cache), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        run(["apt-get", "download", "-q", "%s=%s" % (pkg, ver)], cwd=tmp, stdout=subprocess.DEVNULL)
        deb = [f for f in os.listdir(tmp) if f.endswith(".deb")][0]
        run(["dpkg-deb", "-x", os.path.join(tmp, deb), os.path.join(tmp, "root")])
        boot = os.path.join(tmp, "root", "boot")
        image = open(os.path.join(boot, [f for f in os.listdir(boot) if f.startswith("vmlinuz")][0]), "rb").read()
        open(vmlinux + ".new", "wb").write(kernel_elf(image))
        os.replace(vmlinux + ".new", vmlinux)
        # /lib/modules, or /usr/lib/modules where the package is merged-/usr (Debian 13)
        mods = [os.path.join(tmp, "root", d, "modules") for d in ("lib", "usr/lib")]
        mods = [d for d in mods if os.path.isdir(d) and not os.path.islink(d)]
        index = {k: v for d in mods for k, v in module_index(d).items()}
        order = load_order(index, MODULES, set().union(*(builtin_modules(d) for d in mods)))
        entries = [(d, 0o40755, None) for d in ("bin", "dev", "proc", "sys", "mnt", "modules")]
        entries.append(("bin/busybox", 0o100755, open("/bin/busybox", "rb").read()))
        entries.append(("init", 0o100755, init_src))
        for name, data in order:
            entries.append(("modules/%s.ko" % name, 0o100644, data))
        entries.append(("modules/order", 0o100644, "".join("%s.ko\n" % n for n, _ in order).encode()))
        open(initrd + ".new", "wb").write(cpio_newc(entries))
        os.replace(initrd + ".new", initrd)
        open(stamp, "wb").write(init_src)
    return vmlinux, initrd, pkg


class Qmp:
    def __init__(self, path):
        for _ in range(1200):  # 60 s: QEMU starts slowly on a loaded machine
            try:
                self.s = socket.socket(socket.AF_UNIX)
                self.s.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        self.f = self.s.makefile("rwb")
        self.events = []
        self.f.readline()  # greeting
        self.cmd("qmp_capabilities")

    def cmd(self, name, **args):
        self.f.write(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        self.f.flush()
        while True:
            msg = json.loads(self.f.readline())
            if "event" in msg:
                self.events.append(msg)
                continue
            return msg

    def wait_event(self, name, timeout=120):
        self.s.settimeout(timeout)
        try:
            while not any(e["event"] == name for e in self.events):
                self.events.append(json.loads(self.f.readline()))
        finally:
            self.s.settimeout(None)
        self.events = [e for e in self.events if e["event"] != name]


def far_end(workdir, name, through=None):
    """A host pty played by the module player; QEMU opens its other side.
    THROUGH, a shell pipeline's start, gets the guest's bytes before the
    player does (a board whose UART model sends bytes of its own)."""
    link = os.path.join(workdir, "pty-" + name)
    log = open(os.path.join(workdir, "far-%s.log" % name), "wb")
    player = "bash %s" % os.path.join(TOP, "tools", "play_module.sh")
    peer = "SYSTEM:%s | %s" % (through, player) if through else "EXEC:" + player
    proc = start(["socat", "PTY,link=%s,rawer,wait-slave" % link, peer], stderr=log)
    for _ in range(3000):  # 60 s
        if os.path.exists(link):
            break
        if proc.poll() is not None:
            sys.exit("rig: socat ended (%s) and made no %s" % (proc.returncode, link))
        time.sleep(0.02)
    else:
        sys.exit("rig: socat made no %s" % link)
    return link, proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--dialog", default="none")
    ap.add_argument("--ports", default="none")
    ap.add_argument("--io", default="none", help="tolvo_serial_io, run on the 16550 and the FTDI adapter")
    ap.add_argument("--keep", help="leave the logs, trace and screenshots in this directory")
    ap.add_argument("--smp", default="2")
    ap.add_argument("--mem", default="640", help="guest memory in MiB")
    ap.add_argument("--script", default=os.path.join(HERE, "guest_tests.sh"), help="another guest script")
    a = ap.parse_args()
    for tool in ("qemu-system-x86_64", "socat", "apt-get", "dpkg-deb"):
        if not shutil.which(tool):
            print("rig: %s missing, skipped" % tool)
            return 77
    # The checkout is shared on its own too, at its own path, so that it may
    # live under /tmp, which the guest has a fresh tmpfs over.
    for path in (a.probe, a.dialog, a.ports, a.io, a.script):
        full = os.path.abspath(path)
        if path != "none" and full.startswith("/tmp/") and not full.startswith(TOP + "/"):
            sys.exit("rig: %s is under /tmp and outside the checkout: the guest cannot see it" % path)
    t0 = time.monotonic()
    vmlinux, initrd, pkg = prepare_guest()
    t_prep = time.monotonic() - t0

    workdir = a.keep or tempfile.mkdtemp(prefix="tolvo-rig-")
    os.makedirs(workdir, exist_ok=True)
    out = os.path.join(workdir, "out")
    os.makedirs(out, exist_ok=True)
    os.chmod(out, 0o777)
    fars = {n: far_end(workdir, n) for n in ("isa", "pci", "ftdi")}
    qmp_path = os.path.join(workdir, "qmp.sock")
    trace = os.path.join(workdir, "trace.log")
    append = " ".join([
        "console=ttyS0", "8250.nr_uarts=8", "panic=-1", "quiet", "loglevel=3",
        "tolvo.top=%s" % TOP,
        "tolvo.script=%s" % os.path.abspath(a.script),
        "tolvo.probe=%s" % os.path.abspath(a.probe),
        "tolvo.dialog=%s" % (os.path.abspath(a.dialog) if a.dialog != "none" else "none"),
        "tolvo.ports=%s" % (os.path.abspath(a.ports) if a.ports != "none" else "none"),
        "tolvo.io=%s" % (os.path.abspath(a.io) if a.io != "none" else "none")])
    # TCG's translation cache is 1 GiB unless told; 256 MiB holds what this
    # guest runs, at the same speed, and halves QEMU's memory.
    qemu = [
        "qemu-system-x86_64", "-M", "pc", "-accel", "tcg,thread=multi,tb-size=256", "-cpu", "max", "-smp", a.smp,
        "-m", a.mem, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", vmlinux, "-initrd", initrd, "-append", append,
        # ttyS0: the console to us; ttyS1: an ISA 16550; ttyS2/ttyS3 stay without a UART.
        "-chardev", "stdio,id=con,signal=off", "-device", "isa-serial,chardev=con,index=0",
        "-chardev", "serial,id=isa,path=%s" % fars["isa"][0], "-device", "isa-serial,chardev=isa,index=1",
        "-chardev", "serial,id=pci,path=%s" % fars["pci"][0], "-device", "pci-serial,chardev=pci",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", "serial,id=ftdi,path=%s" % fars["ftdi"][0], "-device", ADAPTER.replace("driver=", "", 1),
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", "local,id=top,path=%s,security_model=none,readonly=on,multidevs=remap" % TOP,
        "-device", "virtio-9p-pci,fsdev=top,mount_tag=top",
        "-fsdev", "local,id=out,path=%s,security_model=none,multidevs=remap" % out,
        "-device", "virtio-9p-pci,fsdev=out,mount_tag=out",
        "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
        "-D", trace, "-trace", "serial_update_parameters", "-trace", "serial_write",
        "-trace", "usb_serial_*",
    ]
    print("rig: booting %s under TCG (%s CPUs)" % (pkg, a.smp), flush=True)
    t_boot = time.monotonic()
    vm = start(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    qmp = Qmp(qmp_path)
    phases, rc, console = {}, None, []
    # About a minute on an idle machine; TCG on two loaded cores is far slower.
    # The limit holds whether or not the guest prints.
    try:
        for raw in lines_of(vm.stdout, time.monotonic() + 1200):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            console.append(line)
            print("guest| " + line, flush=True)
            if line.startswith("@@phase "):
                phases[line.split()[1]] = time.monotonic()
            elif line.startswith("@@unplug"):
                qmp.cmd("device_del", id="ftdi")
                qmp.wait_event("DEVICE_DELETED")
            elif line.startswith("@@replug"):
                opts = dict(kv.split("=", 1) for kv in ADAPTER.split(","))
                print("rig: device_add %s" % qmp.cmd("device_add", **opts), flush=True)
            elif line.startswith("@@done "):
                rc = int(line.split()[1])
    except GuestTimeout:
        print("rig: the guest took too long", flush=True)
        vm.kill()
    vm.wait()
    t_end = time.monotonic()
    open(os.path.join(workdir, "console.log"), "w").write("\n".join(console) + "\n")
    for _, proc in fars.values():
        proc.terminate()
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024

    print("--- host side")
    check("the guest ran its checks to the end, all passed", rc == 0)
    logs = {n: open(os.path.join(workdir, "far-%s.log" % n), errors="replace").read() for n in fars}
    if os.path.exists(os.path.join(out, "far-acm.log")):
        logs["acm"] = open(os.path.join(out, "far-acm.log"), errors="replace").read()
    for name, log in logs.items():
        check("far end %s got input requests (I CR)" % name, "frame: I\n" in log)
    for name in ("ftdi", "isa"):
        check("far end %s got the dialog's frames I H A CR and I B @ CR" % name,
              "frame: IHA\n" in logs[name] and "frame: IB@\n" in logs[name])
    if a.io != "none":
        # tolvo_serial_io's send-byte 0x5a: O E J CR.
        for name in ("isa", "ftdi"):
            check("far end %s got tolvo_serial_io's frame O E J CR" % name, "frame: OEJ\n" in logs[name])
    tr = open(trace, errors="replace").read() if os.path.exists(trace) else ""
    uart = [l for l in tr.splitlines() if "serial_update_parameters" in l and "9600" in l]
    check("trace: a 16550 set to 9600 8N1 by its driver", any(re.search(r"parity=.?N.?\s.*data=8.*stop=1", l) for l in uart))
    mcr = [l for l in tr.splitlines() if "serial_write" in l and re.search(r"addr 0x0?4\b", l)]
    check("trace: a 16550's modem control register with DTR and RTS on",
          any(int(re.search(r"val 0x([0-9a-f]+)", l).group(1), 16) & 3 == 3 for l in mcr))
    usb = [l for l in tr.splitlines() if "usb_serial_" in l]
    check("trace: the adapter set to 9600 baud", any("usb_serial_set_baud" in l and "9600" in l for l in usb))
    check("trace: the adapter set to 8 data bits, no parity, 1 stop bit",
          any("usb_serial_set_data" in l and re.search(r"parity N.*data bits 8.*stop bits 1", l) for l in usb))
    # FTDI_SIO_SET_MODEM_CTRL (0x40 0x01): the high byte says which lines, the low byte their state.
    check("trace: the adapter's DTR and RTS raised by its driver",
          any("got control 0x4001, value 0x303" in l for l in usb))
    shown = [l for l in uart if "data=8" in l][:1] + [l for l in mcr if int(l.split("val 0x")[1], 16) & 3 == 3][:1] + \
        [l for l in usb if "baud rate 9600" in l][:1] + [l for l in usb if "data bits 8" in l][:1] + \
        [l for l in usb if "value 0x303" in l][:1]
    for l in shown:
        print("trace| " + l)

    booted = phases.get("booted", t_end) - t_boot
    checks_s = phases.get("dialog", phases.get("end", t_end)) - phases.get("checks", t_end)
    dialog_s = phases.get("end", t_end) - phases["dialog"] if "dialog" in phases else 0
    print("rig times: guest kernel ready %.1f s, boot to command %.1f s, driver checks %.1f s, "
          "dialog %.1f s, whole run %.1f s; QEMU peak RSS %.0f MiB" %
          (t_prep, booted, checks_s, dialog_s, t_end - t0, peak_mb))
    print("rig: %d passed, %d failed; logs, trace and screenshots in %s" %
          (checks["passed"], checks["failed"], workdir))
    if not a.keep and checks["failed"] == 0:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if checks["failed"] == 0 else 1


if __name__ == "__main__":
    # Ended by a signal too, it stops QEMU and the far ends it started.
    end_on_signals()
    try:
        sys.exit(main())
    finally:
        stop_all()
