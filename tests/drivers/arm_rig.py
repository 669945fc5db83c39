#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The ARM real-driver rig: for each Debian release served (scripts/releases.sh,
TOLVO_RELEASES as for scripts/cross_arm.sh), boots that release's arm64
kernel (the one linux-image-arm64 names) in qemu-system-aarch64 -M virt
(TCG), its console on a virtio console (hvc0), so that the PL011 (ttyAMA0,
COM 97, the amba-pl011 driver) is free, its far end a host pty played by
tools/play_module.sh. The release's arm64 and armhf package (armhf on the
arm64 kernel's 32-bit compat layer), as scripts/cross_arm.sh made them, run there
with driver_probe as that script built it for each, on an initramfs of
busybox and the libraries of the release's ARM chroot (guest_arm_tests.sh).
A second, short boot has the kernel's console on ttyAMA0, which COM 97 must
then refuse.

Everything for the guest comes through the release's ARM chroot's apt
(scripts/arm_chroot.sh): the kernel and busybox, fetched with apt-get
download, unpacked and cached in ~/.cache/tolvo_serial_sample/guest/.
Besides what the guest checks, the host checks the far end's log and QEMU's
trace of the PL011's registers.

Exit 0 when every check passed, 1 on a failure, 77 when something a
release needs is missing (said why; the other releases run), 1 for that
too where TOLVO_RIGS_REQUIRED=1. Times and QEMU's peak memory are printed."""
import argparse
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import rig

HERE = rig.HERE
TOP = rig.TOP
ARM_CHROOT = os.path.join(TOP, "scripts", "arm_chroot.sh")
ARCHS = {"arm64": ("aarch64-linux-gnu", "ld-linux-aarch64.so.1"),
         "armhf": ("arm-linux-gnueabihf", "ld-linux-armhf.so.3")}
# The console and what the guest needs to reach it; the PL011 is built in.
MODULES = ["virtio_mmio", "virtio_console"]
PROGRAMS = ("tolvo_serial_io", "tolvo_serial_ports")
# The PL011's registers (offsets), as QEMU's trace shows them written.
DR, IBRD, FBRD, LCR_H, CR = 0x00, 0x24, 0x28, 0x2c, 0x30
CR_DTR, CR_RTS = 1 << 10, 1 << 11
UARTCLK = 24000000  # the PL011's clock in the device tree of QEMU's virt machine


def skip(why):
    """What a release (or the whole rig) needs is missing: run_releases says
    it and skips, or fails where TOLVO_RIGS_REQUIRED=1."""
    raise rig.Missing(why)


def chroot_bash(release, script, *args, **kw):
    """SCRIPT in bash with scripts/arm_chroot.sh sourced for RELEASE
    (in_chroot and arm_root at hand); ARGS are its $1..."""
    kw.setdefault("timeout", rig.STEP_TIMEOUT)
    return subprocess.run(["bash", "-c", 'source "$0"; arm_use "$1"; shift; ' + script, ARM_CHROOT, release] +
                          list(args), **kw)


def served_releases():
    """The releases scripts/cross_arm.sh serves (TOLVO_RELEASES as there)."""
    out = subprocess.run(["bash", "-c", 'source "$0"; arm_releases', ARM_CHROOT],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0 or not out.stdout.split():
        skip("no release served: %s" % out.stderr.strip())
    return out.stdout.split()


def cache_name(*parts):
    return "_".join(parts).replace(":", "%3a")


def fetch_guest(release, root):
    """The kernel and busybox for arm64, as the release's chroot's apt names
    them, cached per version: (Image, modules dir, busybox, kernel package)."""
    q = chroot_bash(release, 'in_chroot bash -c \'apt-cache depends linux-image-arm64:arm64; '
                             'apt-cache policy busybox-static:arm64\'', capture_output=True, text=True)
    if q.returncode != 0 and os.geteuid() != 0:
        skip("asking the %s chroot's apt for the arm64 kernel needs root (the chroot's namespaces)" % release)
    m = re.search(r"^\s*Depends: (linux-image-[^\s<>:]+)", q.stdout, re.M)
    b = re.search(r"Candidate: (\S+)", q.stdout)
    if not m or not b or b.group(1) == "(none)":
        skip("the %s chroot's apt names no arm64 kernel or busybox (%s)" % (release, (q.stdout + q.stderr).strip()[-200:]))
    kpkg = m.group(1)
    kv = chroot_bash(release, 'in_chroot apt-cache policy "$1:arm64"', kpkg, capture_output=True, text=True)
    v = re.search(r"Candidate: (\S+)", kv.stdout)
    kver = v.group(1) if v else "unknown"
    cache = os.path.join(rig.CACHE, cache_name(kpkg, kver, "busybox", b.group(1)))
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(cache, "done")
        if not os.path.exists(done):
            _fetch_guest(release, cache, kpkg, kver, b.group(1))
            open(done, "w").write("%s %s\n" % (kpkg, kver))
    return os.path.join(cache, "Image"), os.path.join(cache, "modules"), os.path.join(cache, "busybox"), \
        "%s %s" % (kpkg, kver), os.path.join(cache, "config")


def rig_build_dir(arch):
    """Where the rig builds driver_probe for ARCH in a chroot: a directory per
    checkout, so that two trees never share (and reuse) one build."""
    return "/build/drivers-rig/%s/%s" % (hashlib.sha256(TOP.encode()).hexdigest()[:12], arch)


# What driver_probe is built from, as paths of the checkout: the probe itself
# and the libraries it links (comtools, win32serial), with the build's files.
PROBE_SOURCES = ("tests/drivers/driver_probe.cpp", "tests/drivers/CMakeLists.txt", "CMakeLists.txt", "cmake",
                 "serial", "comnumbers", "text")


def sources_digest(top):
    """A digest of PROBE_SOURCES under TOP (those that exist), names and contents."""
    h = hashlib.sha256()
    for rel in PROBE_SOURCES:
        path = os.path.join(top, rel)
        files = [path] if os.path.isfile(path) else sorted(
            os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs)
        for f in files:
            h.update(os.path.relpath(f, top).encode() + b"\0" + open(f, "rb").read() + b"\0")
    return h.hexdigest()


def build_probe(release, root, arch):
    """driver_probe of this tree for ARCH, built in the release's chroot as
    scripts/cross_arm.sh builds its tests, in rig_build_dir(ARCH)."""
    if os.geteuid() != 0:
        skip("the %s chroot's test build is of another tree or missing, and building driver_probe for %s "
             "there needs root (or scripts/cross_arm.sh)" % (release, arch))
    print("arm rig: building driver_probe for %s in the %s chroot" % (arch, release), flush=True)
    built = chroot_bash(release, '''set -e
      source "$3"
      launcher=
      ! ccache_wanted || launcher=ccache
      arm_lock
      d=$5/tests
      rm -rf "$(arm_root)$d/src"
      release_source "$1" "$(arm_root)$d/src"
      arm_configure_tests "$2" "$d" "$launcher"
      in_chroot cmake --build "$d/build" -j"$4" --target driver_probe''', release, arch,
                        os.path.join(TOP, "scripts", "ccache.sh"), str(min(8, os.cpu_count() or 2)),
                        rig_build_dir(arch), capture_output=True, text=True, timeout=2 * rig.STEP_TIMEOUT)
    probe = os.path.join(root + rig_build_dir(arch), "tests", "build", "tests", "drivers", "driver_probe")
    if built.returncode != 0 or not os.path.isfile(probe):
        print(built.stdout[-3000:] + built.stderr[-3000:])
        sys.exit("arm rig: driver_probe for %s could not be built in the %s chroot" % (arch, release))
    return probe


def arm64_image(data):
    """The raw arm64 Image the kernel package's vmlinuz holds: as it is, gzip'd,
    or inside an EFI zboot image (its payload's offset and size at 8 and 12)."""
    if data[:2] == b"MZ" and data[4:8] == b"zimg":
        start, size = int.from_bytes(data[8:12], "little"), int.from_bytes(data[12:16], "little")
        data = rig.decompress(data[start:start + size], "the kernel's zboot payload")
    elif data[:2] == b"\x1f\x8b":
        data = rig.decompress(data, "the kernel")
    if data[0x38:0x3c] != b"ARM\x64":
        sys.exit("arm rig: the kernel package's vmlinuz is no arm64 Image")
    return data


def _fetch_guest(release, cache, kpkg, kver, bver):
    print("arm rig: fetching %s %s and busybox-static %s through the %s chroot's apt (cached in %s)" %
          (kpkg, kver, bver, release, cache), flush=True)
    if os.geteuid() != 0:
        skip("fetching the arm64 kernel through the ARM chroot needs root (the chroot's namespaces)")
    with tempfile.TemporaryDirectory() as tmp:
        # Fetched in the chroot's own /tmp, brought out as a tar on stdout.
        with open(os.path.join(tmp, "debs.tar"), "wb") as tar:
            got = chroot_bash(release, 'in_chroot bash -c \'cd /tmp && apt-get download -q "$0" "$1" >&2 '
                                       '&& tar -cf - *.deb\' "$1" "$2"', "%s:arm64=%s" % (kpkg, kver),
                              "busybox-static:arm64=%s" % bver, stdout=tar, stderr=subprocess.PIPE, text=False)
        if got.returncode != 0:
            skip("the arm64 kernel cannot be fetched: %s" % got.stderr.decode(errors="replace").strip()[-300:])
        rig.run(["tar", "-xf", "debs.tar"], cwd=tmp)
        for deb in glob.glob(os.path.join(tmp, "*.deb")):
            rig.run(["dpkg-deb", "-x", deb, os.path.join(tmp, "root")])
        r = os.path.join(tmp, "root")
        boot = os.path.join(r, "boot")
        vmlinuz = [f for f in os.listdir(boot) if f.startswith("vmlinuz")][0]
        open(os.path.join(cache, "Image"), "wb").write(arm64_image(open(os.path.join(boot, vmlinuz), "rb").read()))
        shutil.copy(os.path.join(boot, vmlinuz.replace("vmlinuz", "config")), os.path.join(cache, "config"))
        # /bin, or /usr/bin where the package is merged-/usr (Debian 13)
        shutil.copy([p for p in (os.path.join(r, "bin", "busybox"), os.path.join(r, "usr", "bin", "busybox"))
                     if os.path.isfile(p)][0], os.path.join(cache, "busybox"))
        mods = [os.path.join(r, d, "modules") for d in ("lib", "usr/lib")]
        mods = [d for d in mods if os.path.isdir(d) and not os.path.islink(d)]
        index = {k: v for d in mods for k, v in rig.module_index(d).items()}
        order = rig.load_order(index, MODULES, set().union(*(rig.builtin_modules(d) for d in mods)))
        mdir = os.path.join(cache, "modules")
        os.makedirs(mdir, exist_ok=True)
        for name, data in order:
            open(os.path.join(mdir, name + ".ko"), "wb").write(data)
        open(os.path.join(mdir, "order"), "w").write("".join("%s.ko\n" % n for n, _ in order))


def in_root(root, path):
    """PATH inside the chroot ROOT, its links followed as inside it."""
    for _ in range(40):
        full = root + path
        if not os.path.islink(full):
            return full
        target = os.readlink(full)
        path = target if target.startswith("/") else os.path.normpath(os.path.join(os.path.dirname(path), target))
    sys.exit("arm rig: %s: too many links in the chroot" % path)


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True, timeout=60).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def libraries(root, arch, programs):
    """The libraries the programs load, and those they load, from the chroot's
    ROOT, by their names: {soname: host path}."""
    triplet, loader = ARCHS[arch]
    found, todo = {}, list(programs)
    while todo:
        for so in needed(todo.pop()):
            if so in found or so == loader:
                continue
            for d in ("/usr/lib/" + triplet, "/lib/" + triplet):
                path = in_root(root, "%s/%s" % (d, so))
                if os.path.isfile(path):
                    found[so] = path
                    todo.append(path)
                    break
            else:
                sys.exit("arm rig: %s's %s is not in the chroot %s" % (arch, so, root))
    found[loader] = in_root(root, "/lib/" + loader)
    return found


def initramfs(path, busybox, modules, root, programs, script="guest_arm_tests.sh"):
    """busybox, the console's modules, the init and the checks (SCRIPT, which
    the init runs when the kernel command line names it: tolvo.script=), and per
    architecture its programs under /ARCH and their libraries where the
    architecture's loader looks."""
    entries = [(d, 0o40755, None) for d in ("bin", "dev", "proc", "sys", "tmp", "run", "var", "var/lock", "modules",
                                            "lib", "usr", "usr/lib", "tests", "tests/drivers", "tests/support")]
    entries.append(("bin/busybox", 0o100755, open(busybox, "rb").read()))
    entries.append(("init", 0o100755, open(os.path.join(HERE, "guest_arm_init.sh"), "rb").read()))
    for f in ("drivers/" + script, "support/checks.sh"):
        entries.append(("tests/" + f, 0o100644, open(os.path.join(TOP, "tests", f), "rb").read()))
    for name in open(os.path.join(modules, "order")).read().split():
        entries.append(("modules/" + name, 0o100644, open(os.path.join(modules, name), "rb").read()))
    entries.append(("modules/order", 0o100644, open(os.path.join(modules, "order"), "rb").read()))
    for arch, progs in programs.items():
        triplet, loader = ARCHS[arch]
        entries.append((arch, 0o40755, None))
        for name, p in progs.items():
            entries.append(("%s/%s" % (arch, name), 0o100755, open(p, "rb").read()))
        entries += [("lib/" + triplet, 0o40755, None), ("usr/lib/" + triplet, 0o40755, None)]
        for so, p in sorted(libraries(root, arch, progs.values()).items()):
            where = "lib/" if so == loader else "lib/%s/" % triplet
            entries.append((where + so, 0o100755, open(p, "rb").read()))
    open(path, "wb").write(rig.cpio_newc(entries))


def pl011_trace(trace):
    """What the driver set the PL011 to, and what it sent, in order.
    Settings: at each write of LCR_H (which latches the divisors), [event,
    ibrd, fbrd, lcr_h, the next CR written, the lines]. Bytes: at each write
    of the data register (DR), [event, the byte, ibrd, fbrd, lcr_h, cr, the
    lines of the registers in force]: the line a byte really went out on."""
    regs, settings, sent, lines = {}, [], [], {}
    for event, line in enumerate(trace.splitlines()):
        m = re.search(r"pl011_write addr 0x([0-9a-f]+) value 0x([0-9a-f]+)", line)
        if not m:
            continue
        addr, value = int(m.group(1), 16), int(m.group(2), 16)
        regs[addr] = value
        lines[addr] = line[line.find("pl011_write"):]
        if addr == LCR_H:
            settings.append([event, regs.get(IBRD), regs.get(FBRD), value, None,
                             [lines.get(FBRD), lines.get(IBRD), lines[LCR_H]]])
        elif addr == CR and settings and settings[-1][4] is None:
            settings[-1][4] = value
            settings[-1][5].append(lines[CR])
        elif addr == DR:
            sent.append([event, value & 0xff, regs.get(IBRD), regs.get(FBRD), regs.get(LCR_H), regs.get(CR),
                         [lines.get(a) for a in (IBRD, FBRD, LCR_H, CR, DR)]])
    return settings, sent


def divisors(baud):
    """The PL011's integer and fractional divisors for BAUD, as its driver
    computes them (a 6-bit fraction, rounded)."""
    div = (UARTCLK * 4 + baud // 2) // baud  # 64ths of 16 clocks, rounded
    return div >> 6, div & 0x3f


def frame_of(lcr_h):
    bits = 5 + ((lcr_h >> 5) & 3)
    parity = "N" if not lcr_h & 0x02 else ("E" if lcr_h & 0x04 else "O")
    return "%d%s%d" % (bits, parity, 2 if lcr_h & 0x08 else 1)


def boot(a, image, initrd, mode, uart_chardev, trace, smp):
    """One boot: the guest's console lines (hvc0) until it powers off, its
    phases, its exit code, its seconds and QEMU's peak RSS in MiB; the
    console is printed as it comes."""
    append = "console=hvc0 panic=-1 quiet loglevel=3 tolvo.mode=%s" % mode
    if mode == "console":
        # the kernel's console on the PL011 too; /dev/console stays hvc0
        append = "console=ttyAMA0 " + append
    qemu = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72",
            "-accel", "tcg,thread=multi,tb-size=%s" % a.tb_size, "-smp", str(smp), "-m", a.mem,
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", image, "-initrd", initrd, "-append", append,
            "-device", "virtio-serial-device", "-chardev", "stdio,id=con,signal=off",
            "-device", "virtconsole,chardev=con",
            "-chardev", uart_chardev, "-serial", "chardev:uart",
            # (its pl011_baudrate_change says 0 Hz: the machine gives the
            # device model no clock, only the guest's device tree says 24 MHz)
            "-D", trace, "-trace", "pl011_write"]
    return run_guest(qemu, "arm", 600)


def run_guest(qemu, who, limit, until_done=False, clean=None):
    """QEMU (the command QEMU) running a guest: its console lines, QEMU's
    stdout, each printed as it comes, until QEMU ends or, with UNTIL_DONE,
    the guest's "@@done" line (a board that cannot power off: QEMU is ended
    then); at most LIMIT seconds. CLEAN, given, takes each line first. The
    lines, the phases the guest named, its exit code, the seconds and QEMU's
    peak RSS in MiB."""
    vm = rig.start(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, phases, rc = [], {}, None
    start = time.monotonic()
    late = False
    try:
        # The limit holds whether or not the guest prints: a guest that
        # hangs silent is ended at it too.
        for raw in rig.lines_of(vm.stdout, start + limit):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if clean:
                line = clean(line)
            lines.append(line)
            print("guest| %5.1f %s" % (time.monotonic() - start, line), flush=True)
            if line.startswith("@@phase "):
                phases[line.split()[1]] = time.monotonic() - start
            elif line.startswith("@@done "):
                rc = int(line.split()[1])
                if until_done:
                    break
    except rig.GuestTimeout:
        print("%s rig: the guest took too long (%d s), ended" % (who, limit), flush=True)
        late = True
    seconds = time.monotonic() - start
    if until_done or late:
        vm.kill()
    # QEMU's own peak RSS, not the largest of all children so far
    _, status, usage = os.wait4(vm.pid, 0)
    vm.returncode = os.waitstatus_to_exitcode(status)
    vm.stdout.close()
    rig.stop(vm)  # its group: anything QEMU left
    return lines, phases, rc, seconds, usage.ru_maxrss / 1024


def arguments(kept):
    """The options every ARM rig takes; KEPT says what --keep leaves."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--packages", required=True, help="scripts/cross_arm.sh's OUT: RELEASE/ARCH/*.deb")
    ap.add_argument("--release", action="append",
                    help="a release whose kernel, chroot and packages (default: every one served)")
    ap.add_argument("--keep", help="leave %s in this directory" % kept)
    ap.add_argument("--tb-size", default="64", help="TCG's translation cache in MiB")
    return ap


def main():
    ap = arguments("the consoles, the far end's log and QEMU's traces")
    ap.add_argument("--smp", default="2")
    ap.add_argument("--mem", default="256", help="guest memory in MiB")
    a = ap.parse_args()
    return run_releases(a, "arm", ("qemu-system-aarch64", "socat", "dpkg-deb", "readelf", "bash"),
                        # What each release needs, found (or driver_probe built) before any boot.
                        lambda r: find_programs(a, r), run_release, "consoles, far ends and traces")


def missing_result(who, lost):
    """What a rig says of what it needs and misses (LOST: reasons), and its
    exit code: 77, skipped, or 1 where TOLVO_RIGS_REQUIRED=1."""
    for why in lost:
        if rig.REQUIRED:
            print("FAIL: %s rig: %s (TOLVO_RIGS_REQUIRED=1: a failure, not a skip)" % (who, why), flush=True)
        else:
            print("%s rig: %s, skipped" % (who, why), flush=True)
    return 1 if rig.REQUIRED else 77


def run_releases(a, who, tools, find, run_release, kept):
    """A rig's whole run: TOOLS there, for each release asked for (a.release,
    or every one served) FIND's programs found before any boot, then
    RUN_RELEASE with them in a directory of its own; the count of checks at
    the end. A release that misses something is said and skipped alone: the
    others run; the rig then skips (77) unless a check failed, or fails
    where TOLVO_RIGS_REQUIRED=1. However it ends (a signal too), what it
    started is stopped and its directory (holding KEPT) removed, unless
    a.keep names it. The exit code."""
    rig.end_on_signals()
    workdir = None
    t0 = time.monotonic()
    try:
        gone = ["%s missing (scripts/setup.sh installs it)" % t for t in tools if not shutil.which(t)]
        if gone:
            return missing_result(who, gone)
        releases = a.release or served_releases()
        found, lost = {}, []
        for release in releases:
            try:
                found[release] = find(release)
            except rig.Missing as m:
                lost.append("%s: %s" % (release, m))
        workdir = a.keep or tempfile.mkdtemp(prefix="tolvo-%s-rig-" % who)
        for release in found:
            print("--- %s" % release, flush=True)
            try:
                run_release(a, release, *found[release], os.path.join(workdir, release))
            except rig.Missing as m:
                lost.append("%s: %s" % (release, m))
        if rig.checks["failed"] and not a.keep:
            show_far_ends(workdir)
        print("%s rig: %d passed, %d failed in %.1f s; %s" %
              (who, rig.checks["passed"], rig.checks["failed"], time.monotonic() - t0,
               "%s in %s" % (kept, workdir) if a.keep else "--keep DIR keeps %s" % kept), flush=True)
        if rig.checks["failed"]:
            missing_result(who, lost)
            return 1
        return missing_result(who, lost) if lost else 0
    except rig.Missing as m:
        return missing_result(who, [str(m)])
    except subprocess.TimeoutExpired as e:
        print("FAIL: %s rig: %s took more than %d s, ended" % (who, " ".join(map(str, e.cmd))[:200], e.timeout),
              flush=True)
        return 1
    finally:
        rig.stop_all()
        if workdir and not a.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def show_far_ends(workdir):
    """The far ends' logs, printed before the directory goes: what the guest's
    frames are checked against."""
    for log in sorted(glob.glob(os.path.join(workdir, "*", "far-*.log"))):
        text = open(log, errors="replace").read().splitlines()
        print("--- %s (last %d of %d lines)" % (os.path.relpath(log, workdir), min(40, len(text)), len(text)))
        for line in text[-40:]:
            print("far| " + line)


def find_programs(a, release, archs=tuple(ARCHS)):
    """The release's chroot and, per architecture (ARCHS), its package and driver_probe."""
    root = chroot_bash(release, "arm_root", capture_output=True, text=True).stdout.strip()
    if not os.path.isfile(os.path.join(root, "usr", "bin", "apt-get")):
        skip("no %s ARM chroot in %s (scripts/cross_arm.sh makes it)" % (release, root))
    programs = {}
    mine = sources_digest(TOP)
    for arch in archs:
        debs = glob.glob(os.path.join(a.packages, release, arch, "tolvo-serial-sample_*_%s.deb" % arch))
        if len(debs) != 1:
            skip("no %s %s package in %s (scripts/cross_arm.sh makes it)" %
                 (release, arch, os.path.join(a.packages, release, arch)))
        # scripts/cross_arm.sh's test build, where it is of this tree (the
        # test command's is); else driver_probe built for the rig alone.
        probe = None
        for tests in (os.path.join(root, "build", arch, "tests"), os.path.join(root + rig_build_dir(arch), "tests")):
            if os.path.isdir(os.path.join(tests, "src")) and sources_digest(os.path.join(tests, "src")) == mine and \
                    os.path.isfile(os.path.join(tests, "build", "tests", "drivers", "driver_probe")):
                probe = os.path.join(tests, "build", "tests", "drivers", "driver_probe")
                break
        programs[arch] = [debs[0], probe]
    for arch, p in programs.items():
        if not p[1]:
            p[1] = build_probe(release, root, arch)

    return root, programs


def run_release(a, release, root, programs, workdir):
    def check(what, ok):
        rig.check("%s: %s" % (release, what), ok)
    t0 = time.monotonic()
    image, modules, busybox, kernel, config = fetch_guest(release, root)
    os.makedirs(workdir, exist_ok=True)
    unpacked = {}
    for arch, (deb, probe) in programs.items():
        x = os.path.join(workdir, "pkg-" + arch)
        shutil.rmtree(x, ignore_errors=True)
        rig.run(["dpkg-deb", "-x", deb, x])
        unpacked[arch] = {p: os.path.join(x, "usr", "bin", p) for p in PROGRAMS}
        unpacked[arch]["driver_probe"] = probe
    initrd = os.path.join(workdir, "initrd.cpio")
    initramfs(initrd, busybox, modules, root, unpacked)
    t_prep = time.monotonic() - t0
    kconfig = open(config).read()
    check("the kernel (%s) runs 32-bit programs: CONFIG_COMPAT=y" % kernel, "\nCONFIG_COMPAT=y\n" in kconfig)

    # Boot 1: the PL011 free, its far end the module player.
    link, player = rig.far_end(workdir, "pl011")
    trace = os.path.join(workdir, "trace-ports.log")
    print("arm rig: booting %s under TCG (%s CPUs, %s MiB), the PL011 free" % (kernel, a.smp, a.mem), flush=True)
    lines, phases, rc, t_ports, peak_ports = boot(a, image, initrd, "ports", "serial,id=uart,path=%s" % link, trace, a.smp)
    rig.stop(player)
    open(os.path.join(workdir, "console-ports.log"), "w").write("\n".join(lines) + "\n")
    check("boot 1: the guest ran its checks to the end, all passed", rc == 0)
    far = open(os.path.join(workdir, "far-pl011.log"), errors="replace").read()
    # What the guest sent, as it says it (its own table of actions and frames).
    for line in lines:
        m = re.match(r"@@frame (\S+) (\S+) (.*)$", line)
        if m:
            check("far end: %s's %s arrived as %s CR" % (m.group(1), m.group(3), m.group(2)),
                  "frame: %s\n" % m.group(2) in far)
    check("far end: input requests (I CR) arrived", "frame: I\n" in far)
    tr = open(trace, errors="replace").read() if os.path.exists(trace) else ""
    settings, sent = pl011_trace(tr)
    # Before each architecture's run the guest sets the port elsewhere with
    # stty (the kernel keeps a tty's settings between opens), so that 9600
    # 8N1 afterwards is what that run's programs asked of the driver.
    # The guest says which ("@@away ARCH BAUD FRAME"). What is judged is the
    # line in force when the CLI's first byte went out (the first write of
    # the data register after stty's setting, the first byte of the CLI's
    # first frame): not the next setting that differs from stty's, which a
    # CLI that asked for stty's own line would never make.
    away = [m.groups() for m in (re.match(r"@@away (\S+) (\d+) (\S+)$", l) for l in lines) if m]
    check("the guest set the port elsewhere before each architecture's run",
          sorted(arch for arch, _, _ in away) == sorted(ARCHS))
    first_frames = {}
    for line in lines:
        m = re.match(r"@@frame (\S+) (\S+) ", line)
        if m:
            first_frames.setdefault(m.group(1), m.group(2))
    want = divisors(9600)
    for arch, baud, frame in away:
        baud = int(baud)
        ib, fb = divisors(baud)
        at = [s[0] for s in settings if (s[1], s[2]) == (ib, fb) and frame_of(s[3]) == frame]
        first = first_frames.get(arch, "?")[0]
        out = [b for b in sent if at and b[0] > at[0]][:1]
        check("trace: before %s, stty's %d %s in the PL011 (divisors %d/%d)" % (arch, baud, frame, ib, fb), bool(at))
        check("trace: then the first byte out is %s's first frame's (%s)" % (arch, first),
              bool(out) and chr(out[0][1]) == first)
        check("trace: and it went out at 9600 8N1 (divisors %d/%d at %d Hz, LCR_H 8N1)" % (want[0], want[1], UARTCLK),
              bool(out) and (out[0][2], out[0][3]) == want and out[0][4] is not None and frame_of(out[0][4]) == "8N1")
        check("trace: with the PL011's CR's DTR and RTS on",
              bool(out) and out[0][5] is not None and out[0][5] & (CR_DTR | CR_RTS) == CR_DTR | CR_RTS)
        if out and (arch == "arm64" or rig.checks["failed"]):
            for l in out[0][6]:
                print("trace| %s" % l)

    # Boot 2: the kernel's console on the PL011, which COM 97 must refuse;
    # what reaches the UART is kept in a file, to see that nothing of ours did.
    uart_out = os.path.join(workdir, "uart-console.out")
    trace2 = os.path.join(workdir, "trace-console.log")
    print("arm rig: booting again, the kernel's console on ttyAMA0", flush=True)
    lines2, phases2, rc2, t_console, peak_console = boot(a, image, initrd, "console", "file,id=uart,path=%s" % uart_out, trace2, 1)
    open(os.path.join(workdir, "console-console.log"), "w").write("\n".join(lines2) + "\n")
    check("boot 2: the guest ran its checks to the end, all passed", rc2 == 0)
    on_uart = open(uart_out, "rb").read() if os.path.exists(uart_out) else b""
    check("boot 2: no frame of ours on the kernel's console (%d bytes there)" % len(on_uart),
          b"OEJ\r" not in on_uart and b"I\r" not in on_uart)
    peak = max(peak_ports, peak_console)

    t_end = time.monotonic()
    print("arm rig times: %s: guest ready %.1f s; boot 1 %.1f s (to the first command %.1f s, arm64 %.1f s, "
          "armhf %.1f s); boot 2 %.1f s; whole run %.1f s; QEMU peak RSS %.0f MiB" %
          (release, t_prep, t_ports, phases.get("booted", 0), phases.get("armhf", t_ports) - phases.get("arm64", 0),
           phases.get("end", t_ports) - phases.get("armhf", t_ports), t_console, t_end - t0, peak))

if __name__ == "__main__":
    sys.exit(main())
