# SPDX-License-Identifier: MIT
"""The test command's scheduler: its jobs, in order, and a stop that ends all.

A plan is a list of Jobs. The steps (beside=False) run one after the other,
in the list's order, their output on this program's own; a job beside the
rest (beside=True) runs as soon as the jobs it comes after are done, its
output in its log, which is shown once it has ended, between two steps.
The first job that fails ends the run: every job still running is ended.

Each job is a process group and session of its own, so a Ctrl-C at the
terminal reaches only this program, which then ends the jobs itself; and
each is a cgroup of its own where the machine lets us make one (cgroup v2),
so that what a job started is found even when it left the job's session
(timeout, unshare, sbuild do). Without cgroups this program is the
subreaper of all it started, and finds it by the tree of parents.

A stop (SIGINT, SIGTERM or SIGHUP to this program) and a failure end every
process the same way: SIGTERM to each, then SIGKILL to what is left after
STOP_GRACE seconds. Mounts and namespaces are those processes' own (the
scripts make their mounts in private mount namespaces), so they go with
them. Then the table of each job's seconds, and the exit code: 0, 1 for a
failure, or 128 + the signal's number.
"""
import ctypes
import fcntl
import os
import select
import signal
import subprocess
import sys
import time

STOP_GRACE = float(os.environ.get("TOLVO_STOP_GRACE", "5"))
PR_SET_CHILD_SUBREAPER = 36


class Job:
    def __init__(self, key, name, command, *, beside=False, after=(), log=None,
                 env=None, part=False):
        self.key, self.name, self.command = key, name, command
        self.beside, self.after, self.log = beside, tuple(after), log
        self.env, self.part = env or {}, part
        self.pid = self.code = self.cgroup = None
        self.start = self.end = None
        self.waited = 0  # seconds a step waited for the jobs it comes after

    def running(self):
        return self.pid is not None and self.code is None

    def seconds(self, now):
        return int((self.end or now) - self.start)


def _cgroup2_base():
    """A cgroup of this run's own below ours, or None where none can be made."""
    mount = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[fields.index("-") + 1] == "cgroup2":
                mount = fields[4]
                break
    if mount is None or os.environ.get("TOLVO_STEPS_NO_CGROUP"):
        return None
    own = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                own = line[3:].strip()
    if own is None:
        return None
    _clear_stale(mount + own)
    base = os.path.join(mount + own, f"tolvo-test-{os.getpid()}")
    try:
        os.mkdir(base)
    except OSError:
        return None
    return base


def _clear_stale(parent):
    """Ends and removes the cgroups of runs whose driver was killed (SIGKILL).

    A driver's pid is its cgroup's name. Only where this process sees every
    pid (the machine's first pid namespace) is a pid not in /proc gone: in
    a namespace of its own, another run's driver would only look so.
    """
    try:
        with open("/proc/self/status") as f:
            nspid = next(line for line in f if line.startswith("NSpid:")).split()[1:]
        names = os.listdir(parent)
    except (OSError, StopIteration):
        return
    if len(nspid) != 1:
        return
    for name in names:
        pid = name[len("tolvo-test-"):]
        if not name.startswith("tolvo-test-") or not pid.isdigit() or os.path.exists(f"/proc/{pid}"):
            continue
        stale = os.path.join(parent, name)
        deadline = time.monotonic() + 3
        while _populated(stale) and time.monotonic() < deadline:
            _kill_cgroup(stale)
            time.sleep(0.02)
        for top, _, _ in sorted(os.walk(stale), reverse=True):
            try:
                os.rmdir(top)
            except OSError:
                pass


def _processes():
    """{pid: (parent, state)} of every process on the machine."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        found[int(name)] = (int(fields[1]), fields[0])
    return found


def _populated(cgroup):
    """Whether a process is left in CGROUP or below it (its cgroup.events)."""
    try:
        with open(os.path.join(cgroup, "cgroup.events")) as f:
            return "populated 1" in f.read()
    except OSError:
        return False


def _kill_cgroup(cgroup):
    """SIGKILL to all in CGROUP: cgroup.kill, else frozen and killed one by one."""
    try:
        with open(os.path.join(cgroup, "cgroup.kill"), "w") as f:
            f.write("1")
        return
    except OSError:
        pass
    # A frozen cgroup forks no more, so its cgroup.procs holds still while
    # each is killed; a killed process dies even while frozen.
    freeze = os.path.join(cgroup, "cgroup.freeze")
    try:
        with open(freeze, "w") as f:
            f.write("1")
    except OSError:
        pass
    for pid in Run._cgroup_pids(cgroup):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        with open(freeze, "w") as f:
            f.write("0")
    except OSError:
        pass


def _out(data, stopping=lambda: False, fd=1):
    """Writes DATA to FD without ever blocking a stop.

    Nobody may be reading our stdout (a pipe to a reader that sleeps): a
    plain write would then block, and a stop with it. Each piece is written
    only once the pipe has room, a page at a time (a pipe with room takes
    that whole); what does not fit before a stop comes is dropped.
    """
    if isinstance(data, str):
        data = data.encode(errors="replace")
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    while data:
        if stopping():
            return False
        try:
            _, ready, _ = select.select([], [fd], [], 0.1)
            if not ready:
                continue
            data = data[os.write(fd, data[:4096]):]
        except InterruptedError:
            continue
        except OSError:
            return False
    return True


def _stderr(text):
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except OSError:
        pass


class Run:
    def __init__(self, jobs):
        self.jobs = jobs
        self.by_key = {job.key: job for job in jobs}
        self.signal = None
        self.reports = []  # jobs beside the rest whose logs are still to show
        self.ended = []  # jobs just ended, what they left running not yet ended
        self.started = time.monotonic()
        self.final_wait = None
        self.cgroups = _cgroup2_base()
        # Orphans of our jobs become our children, not init's: the tree of
        # parents still holds them, and they are reaped here.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    # --- processes

    def _start(self, job):
        if self.cgroups:
            job.cgroup = os.path.join(self.cgroups, job.key)
            os.mkdir(job.cgroup)
        out = None
        if job.beside:
            os.makedirs(os.path.dirname(os.path.abspath(job.log)), exist_ok=True)
            out = open(job.log, "wb")
            self._say(f"=== started beside the rest: {job.name} (its report: {job.log})\n")
        else:
            self._say(f"=== {job.name}\n")

        def enter_cgroup():  # in the child, before it runs the command
            if job.cgroup:
                with open(os.path.join(job.cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))

        job.start = time.monotonic()
        proc = subprocess.Popen(job.command, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT if out else None,
                                start_new_session=True, preexec_fn=enter_cgroup,
                                env={**os.environ, **job.env})
        # Its code is taken by _reap below (every child of ours is), never by
        # Popen, which would wait for it alone.
        proc.returncode = 0
        job.pid = proc.pid
        if out:
            out.close()

    def _reap(self):
        """Takes the code of every child that has ended (orphans are ours too)."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            for job in self.jobs:
                if job.pid == pid and job.code is None:
                    job.code = os.waitstatus_to_exitcode(status)
                    job.end = time.monotonic()
                    self.ended.append(job)

    def _left_by(self, job):
        """The processes of JOB: its cgroup's, else those of its session."""
        if job.cgroup:
            return lambda: self._cgroup_pids(job.cgroup)

        def in_session():
            pids = []
            for pid in _processes():
                try:
                    if os.getsid(pid) == job.pid:
                        pids.append(pid)
                except OSError:
                    pass
            return pids
        return in_session

    @staticmethod
    def _cgroup_pids(cgroup):
        pids = []
        for top, _, _ in os.walk(cgroup):
            try:
                with open(os.path.join(top, "cgroup.procs")) as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return pids

    def _all_ours(self):
        """Every process this run started, still there (zombies are not)."""
        procs = _processes()
        children = {}
        for pid, (parent, _) in procs.items():
            children.setdefault(parent, []).append(pid)
        found, todo = set(), [os.getpid()]
        while todo:
            for child in children.get(todo.pop(), []):
                if child not in found:
                    found.add(child)
                    todo.append(child)
        if self.cgroups:
            found.update(self._cgroup_pids(self.cgroups))
        return [p for p in found if p in procs and procs[p][1] != "Z" and p != os.getpid()]

    def _end(self, pids_of, grace, cgroup=None, groups=()):
        """SIGTERM to each of pids_of() and GROUPS, SIGKILL after GRACE s.

        Done is told by the kernel, not by snapshots of /proc, which miss a
        process that forks and ends every millisecond: a cgroup is empty
        once its cgroup.events says "populated 0", and a process group once
        killpg finds no member.
        """
        def send(sig):
            pids = pids_of()
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            for group in groups:
                try:
                    os.killpg(group, sig)
                except (ProcessLookupError, PermissionError):
                    pass
            return pids

        def none_left():
            self._reap()
            if cgroup is not None and _populated(cgroup):
                return False
            for group in groups:
                try:
                    os.killpg(group, 0)
                    return False
                except (ProcessLookupError, PermissionError):
                    pass
            return self._none_left(pids_of)
        send(signal.SIGTERM)
        if none_left():
            return
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            if none_left():
                return
            time.sleep(0.05)
        # Killed again until none is left: what forked meanwhile too. One
        # stuck in the kernel (state D) cannot be killed: after 3 s, named.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if cgroup is not None:
                _kill_cgroup(cgroup)
            send(signal.SIGKILL)
            if none_left():
                return
            time.sleep(0.02)
        _stderr(f"=== left running, not killable: {self._living(pids_of())}\n")

    def _none_left(self, pids_of):
        # Twice, a moment apart: a process that forks and ends while /proc
        # is read is missed with its child, which the next reading finds
        # (the child, orphaned, is ours by then).
        for _ in range(2):
            if self._living(pids_of()):
                return False
            time.sleep(0.02)
        return True

    @staticmethod
    def _living(pids):
        procs = _processes()
        return [p for p in pids if p in procs and procs[p][1] != "Z"]

    # --- the run

    def _say(self, text):
        """Our own lines: never blocking a stop (see _out)."""
        return _out(text, lambda: self.signal is not None)

    def _show_reports(self):
        # A log can be hundreds of MB: streamed, never read whole.
        for job in self.reports:
            self._say(f"=== the report of what ran beside the rest: {job.name}\n")
            try:
                with open(job.log, "rb") as f:
                    for chunk in iter(lambda: f.read(1 << 16), b""):
                        if not self._say(chunk):
                            break
            except OSError as e:
                self._say(f"=== its log cannot be read: {e}\n")
        self.reports = []

    def run(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)
        try:
            code = self._loop()
        except Exception as e:  # noqa: BLE001 - every job is ended all the same
            # (a log deleted, a directory that cannot be made, a full disk)
            _stderr(f"=== the driver failed: {e!r}: ending every job\n")
            code = 1
        finally:
            # what runs now is ended by us, whatever code that gives it
            unfinished = [job for job in self.jobs if job.running()]
            now = time.monotonic()
            for job in unfinished:
                job.end = now  # its seconds without the stop's grace
            self._end(self._all_ours, STOP_GRACE, cgroup=self.cgroups,
                      groups=[job.pid for job in self.jobs if job.pid is not None])
            if self.cgroups:
                for top, _, _ in sorted(os.walk(self.cgroups), reverse=True):
                    try:
                        os.rmdir(top)
                    except OSError:
                        pass
        # A signal's status wins, even after a failure of our own.
        if self.signal:
            code = 128 + self.signal
            self._say_anyway(f"=== stopped by {signal.Signals(self.signal).name}: every job ended\n")
        try:
            self._table(code, unfinished)
        except Exception as e:  # noqa: BLE001
            _stderr(f"=== the table cannot be shown: {e!r}\n")
        return code

    def _say_anyway(self, text):
        # After the jobs are ended, a line may wait a moment for room, no more.
        deadline = time.monotonic() + 1
        return _out(text, lambda: time.monotonic() > deadline)

    def _on_signal(self, signum, frame):
        self.signal = self.signal or signum

    def _loop(self):
        steps = [job for job in self.jobs if not job.beside]
        blocked_since = None
        while True:
            self._reap()
            while self.ended:
                job = self.ended.pop(0)
                # what it left running in its session or cgroup ends with it
                self._end(self._left_by(job), grace=1, cgroup=job.cgroup, groups=[job.pid])
                if job.beside:
                    self.reports.append(job)
            if self.signal:
                # the jobs are ended first, and then told of (run)
                return 128 + self.signal
            failed = [job for job in self.jobs if job.code not in (None, 0)]
            if failed:
                self._show_reports()
                for job in failed:
                    _stderr(f"{job.name} failed (exit {job.code})\n")
                return 1
            # The first step not done is the one that may run; a job beside
            # the rest runs whenever what it comes after is done.
            step = next((job for job in steps if job.code is None), None)
            if step is None or step.pid is None:
                self._show_reports()
            for job in self.jobs:
                if job.pid is None and (job.beside or job is step) and \
                        all(self.by_key[k].code == 0 for k in job.after):
                    if job is step and blocked_since is not None:
                        job.waited = int(time.monotonic() - blocked_since)
                    self._start(job)
            # Only the time the step's jobs kept it from starting is its
            # wait for what it needs, not the end of the step before it.
            if step is not None and step.pid is None:
                blocked_since = blocked_since or time.monotonic()
            else:
                blocked_since = None
            if step is None:
                if self.final_wait is None:
                    self.final_wait = time.monotonic()
                    self._say("=== what ran beside the rest: waiting for it, and its reports\n")
                if all(job.code == 0 for job in self.jobs):
                    self._show_reports()
                    return 0
            time.sleep(0.1)

    def _table(self, code, unfinished):
        now = time.monotonic()
        how = "passed" if code == 0 else (
            f"stopped by {signal.Signals(code - 128).name}, exit {code}" if code > 128 else f"failed, exit {code}")
        lines = [f"=== the steps' seconds ({how})"]
        for job in self.jobs:
            if job.pid is None:
                continue
            note = ""
            if job in unfinished:
                note = ": ended unfinished"
            elif job.code != 0:
                note = f": FAILED, exit {job.code}"
            if job.beside:
                note = f" (beside the rest{note})"
            elif job.waited:
                note += f" (after waiting {job.waited} s for what it needs)"
            lines.append(f"{job.seconds(now):6d}  {'  ' if job.part else ''}{job.name}{note}")
        if self.final_wait is not None:
            lines.append(f"{int(now - self.final_wait):6d}  waiting at the end for what ran beside")
        lines.append(f"{int(now - self.started):6d}  all of it")
        self._say_anyway("\n".join(lines) + "\n")

def run(jobs, lock=None):
    """Runs JOBS; with LOCK, a file, only while no other run holds it."""
    if lock:
        # Two runs on one tree would mix their builds and logs. The lock is
        # this process's alone (not inherited: Python's files close on exec).
        os.makedirs(os.path.dirname(os.path.abspath(lock)), exist_ok=True)
        held = open(lock, "a")
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            _stderr(f"=== another run of the test command runs on this tree (it holds {lock}): exiting\n")
            return 1
    return Run(jobs).run()
