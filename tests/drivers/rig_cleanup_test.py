#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A rig ended by a signal leaves nothing behind: for each of TERM, INT and
HUP, tests/drivers/arm_rig.py is started, ended by that signal while its
guest boots (once QEMU runs): QEMU and socat must have ended when the rig
has, within 10 s nothing it started (the module player too) may be left,
and its /tmp/tolvo-arm-rig-* directory must be gone. This test is the processes' subreaper, so that
what the rig leaves is reparented to it and seen, not to init.

Exit 0 when all held, 1 on a failure, the rig's own code (77: skipped, as
it says why) when it ends before it boots."""
import argparse
import ctypes
import glob
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_CHILD_SUBREAPER = 36
failures = []


def check(what, ok):
    print(("ok:   " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)


def reap():
    """Waits for what ended and was reparented here, so that no zombie counts."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def parents():
    """{pid: (parent pid, command name)} of every process now that has not ended."""
    procs = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            text = open(stat).read()
        except OSError:
            continue  # ended meanwhile
        name = text[text.index("(") + 1:text.rindex(")")]
        state, ppid = text[text.rindex(")") + 2:].split()[:2]
        if state != "Z":
            procs[int(stat.split("/")[2])] = (int(ppid), name)
    return procs


def descendants(pid):
    """The processes under PID, with their names."""
    procs, found, todo = parents(), {}, [pid]
    while todo:
        p = todo.pop()
        for child, (ppid, name) in procs.items():
            if ppid == p and child not in found:
                found[child] = name
                todo.append(child)
    return found


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def one_run(a, sig):
    """The rig, ended by SIG once QEMU runs. None when it ran as asked, else
    the code the rig ended with before it booted."""
    tmp = tempfile.mkdtemp(prefix="tolvo-cleanup-test-")
    env = dict(os.environ, TMPDIR=tmp)
    cmd = [sys.executable, os.path.join(HERE, "arm_rig.py"), "--packages", a.packages]
    for r in a.release or []:
        cmd += ["--release", r]
    rig = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    # Until the rig says it boots; finding its programs may build driver_probe.
    out, deadline = b"", time.monotonic() + a.limit
    while b"booting" not in out and time.monotonic() < deadline:
        ready, _, _ = select.select([rig.stdout], [], [], 1.0)
        if ready:
            chunk = os.read(rig.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
    sys.stdout.write(out.decode(errors="replace"))
    if b"booting" not in out:
        rig.kill()
        code = rig.wait()
        shutil.rmtree(tmp, ignore_errors=True)
        return code if code in (77, 1) else 1
    booted = wait_until(lambda: "qemu-system-aar" in descendants(rig.pid).values(), 60)
    check("SIG%s: QEMU runs under the rig before the signal" % sig.name[3:], booted)
    rig.send_signal(sig)
    end = time.monotonic()
    rig.stdout.close()
    try:
        code = rig.wait(timeout=10)
    except subprocess.TimeoutExpired:
        code = None
    check("SIG%s: the rig ended with %s within 10 s (said: %s)" % (sig.name[3:], 128 + sig, code), code == 128 + sig)
    # The rig waits for QEMU and socat before it exits: none may outlive it,
    # as they would with a guest that hangs. What they started has 10 s.
    reap()
    outlived = {p: n for p, n in descendants(os.getpid()).items() if n.startswith(("qemu-system", "socat"))}
    check("SIG%s: QEMU and socat ended before the rig did (left: %s)" % (sig.name[3:], outlived or "none"),
          not outlived)
    wait_until(lambda: reap() or not descendants(os.getpid()), max(0.0, 10 - (time.monotonic() - end)))
    left = descendants(os.getpid())
    check("SIG%s: nothing of the rig's left within 10 s (left: %s)" % (sig.name[3:], left or "none"), not left)
    dirs = glob.glob(os.path.join(tmp, "tolvo-*-rig-*"))
    check("SIG%s: the rig's directory gone (left: %s)" % (sig.name[3:], dirs or "none"), not dirs)
    for pid in left:  # what a failing rig left: ended, so that the next run starts clean
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: reap() or not descendants(os.getpid()), 10)
    shutil.rmtree(tmp, ignore_errors=True)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packages", required=True, help="as for arm_rig.py")
    ap.add_argument("--release", action="append", help="as for arm_rig.py")
    ap.add_argument("--limit", type=float, default=600, help="seconds for the rig to reach its boot")
    a = ap.parse_args()
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("rig cleanup test: no subreaper (prctl: %s)" % os.strerror(ctypes.get_errno()))
        return 1
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        code = one_run(a, sig)
        if code is not None:
            print("rig cleanup test: the rig ended (%d) before it booted" % code)
            return code
    print("rig cleanup test: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
