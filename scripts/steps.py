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
import os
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
    base = os.path.join(mount + own, f"tolvo-test-{os.getpid()}")
    try:
        os.mkdir(base)
    except OSError:
        return None
    return base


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
            print(f"=== started beside the rest: {job.name} (its report: {job.log})", flush=True)
        else:
            print(f"=== {job.name}", flush=True)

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

    def _end(self, pids_of, grace):
        """SIGTERM to each of pids_of(), SIGKILL to what is left after GRACE s."""
        def send(sig):
            pids = pids_of()
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            return pids
        if not send(signal.SIGTERM):
            return
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            self._reap()
            if self._none_left(pids_of):
                return
            time.sleep(0.05)
        # Killed again until none is left: what forked meanwhile too. One
        # stuck in the kernel (state D) cannot be killed: after 3 s, named.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self._reap()
            send(signal.SIGKILL)
            if self._none_left(pids_of):
                return
            time.sleep(0.05)
        print(f"=== left running, not killable: {self._living(pids_of())}", file=sys.stderr, flush=True)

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

    def _show_reports(self):
        for job in self.reports:
            print(f"=== the report of what ran beside the rest: {job.name}", flush=True)
            with open(job.log, "rb") as f:
                sys.stdout.buffer.write(f.read())
            sys.stdout.flush()
        self.reports = []

    def run(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)
        try:
            code = self._loop()
        finally:
            # what runs now is ended by us, whatever code that gives it
            unfinished = [job for job in self.jobs if job.running()]
            self._end(self._all_ours, STOP_GRACE)
            if self.cgroups:
                for top, _, _ in sorted(os.walk(self.cgroups), reverse=True):
                    try:
                        os.rmdir(top)
                    except OSError:
                        pass
        self._table(code, unfinished)
        return code

    def _on_signal(self, signum, frame):
        self.signal = self.signal or signum

    def _loop(self):
        steps = [job for job in self.jobs if not job.beside]
        ready_since = time.monotonic()
        while True:
            self._reap()
            while self.ended:
                job = self.ended.pop(0)
                # what it left running in its session or cgroup ends with it
                self._end(self._left_by(job), grace=1)
                if job.beside:
                    self.reports.append(job)
            if self.signal:
                print(f"=== stopped by {signal.Signals(self.signal).name}: ending every job", flush=True)
                return 128 + self.signal
            failed = [job for job in self.jobs if job.code not in (None, 0)]
            if failed:
                self._show_reports()
                for job in failed:
                    print(f"{job.name} failed (exit {job.code})", file=sys.stderr, flush=True)
                return 1
            # The first step not done is the one that may run; a job beside
            # the rest runs whenever what it comes after is done.
            step = next((job for job in steps if job.code is None), None)
            if step is None or step.pid is None:
                self._show_reports()
            for job in self.jobs:
                if job.pid is None and (job.beside or job is step) and \
                        all(self.by_key[k].code == 0 for k in job.after):
                    if job is step:
                        job.waited = int(time.monotonic() - ready_since)
                    self._start(job)
            if step is not None and step.pid is not None:
                ready_since = time.monotonic()
            if step is None:
                if self.final_wait is None:
                    self.final_wait = time.monotonic()
                    print("=== what ran beside the rest: waiting for it, and its reports", flush=True)
                if all(job.code == 0 for job in self.jobs):
                    self._show_reports()
                    return 0
            time.sleep(0.1)

    def _table(self, code, unfinished):
        now = time.monotonic()
        how = "passed" if code == 0 else (
            f"stopped by {signal.Signals(code - 128).name}, exit {code}" if code > 128 else f"failed, exit {code}")
        print(f"=== the steps' seconds ({how})")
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
            print(f"{job.seconds(now):6d}  {'  ' if job.part else ''}{job.name}{note}")
        if self.final_wait is not None:
            print(f"{int(now - self.final_wait):6d}  waiting at the end for what ran beside")
        print(f"{int(now - self.started):6d}  all of it", flush=True)


def run(jobs):
    return Run(jobs).run()
