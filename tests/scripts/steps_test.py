# SPDX-License-Identifier: MIT
"""The test command's scheduler (scripts/steps.py) on plans of small jobs.

A run keeps its order (steps one after the other, a job beside the rest once
what it comes after is done, a step waiting for the jobs it needs), and the
first failure ends it. A stop, at any moment, ends every process the run
started within 10 s, even what ignores SIGTERM, what left the job's process
group or session, and what runs in pid and mount namespaces of its own; the
namespaces and their mounts go with them, and the run exits with 128 + the
signal. Each is checked with cgroups and without (the subreaper's tree).
Needs root (namespaces, cgroups); skips (77) without.
Usage: python3 steps_test.py
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The driver on a plan written in Python; the jobs' commands are shell lines.
DRIVER = """
import sys
sys.path.insert(0, sys.argv[1] + "/scripts")
from steps import Job, run
plan = eval(sys.argv[2])
sys.exit(run([Job(key, name, ["bash", "-c", command], **more) for key, name, command, more in plan],
            lock="build/run.lock"))
"""

# What a job may start that a plain killpg of its group would miss.
STUBBORN = 'bash -c "trap \\"\\" TERM; echo \\$\\$ >stubborn.pid; while :; do sleep 0.1; done" &'
OWN_GROUP = "timeout 300 bash -c 'echo $$ >grouped.pid; sleep 301' &"
OWN_SESSION = "setsid bash -c 'echo $$ >session.pid; sleep 302' &"
# a pid and mount namespace of its own, with a mount in it
NAMESPACES = ("unshare --mount --pid --fork --propagation private bash -c "
              "'mount -t tmpfs tolvo-steps-test \"$PWD/mnt\"; readlink /proc/self/ns/mnt >mnt.ns; "
              "readlink /proc/self/ns/pid >pid.ns; echo $$ >inside.pid; sleep 303' &")
EVERYTHING = f"{STUBBORN} {OWN_GROUP} {OWN_SESSION} {NAMESPACES}"
STARTED = "stubborn.pid grouped.pid session.pid inside.pid mnt.ns pid.ns"


def living_with(marker):
    """The processes on this machine whose environment has MARKER."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if marker.encode() in f.read():
                    with open(f"/proc/{name}/stat") as s:
                        if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                            found.append(int(name))
        except OSError:
            pass
    return found


def namespaces_in_use(marker):
    """The mount and pid namespaces of the processes whose environment has MARKER."""
    found = set()
    for pid in living_with(marker):
        for kind in ("mnt", "pid"):
            try:
                found.add(os.readlink(f"/proc/{pid}/ns/{kind}"))
            except OSError:
                pass
    return found


def kill_group(group):
    """SIGKILL to a process group until it has no member (a failed test's leftovers)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            return
        time.sleep(0.01)


class Driver:
    """One run of the driver in a directory of its own, as a test command runs."""

    def __init__(self, test, plan, cgroups=True, beside=None):
        # (BESIDE: another Driver, whose directory, the tree, this one shares)
        self.dir = beside.dir if beside else tempfile.mkdtemp(prefix="tolvo-steps-")
        if not beside:
            test.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
            os.mkdir(os.path.join(self.dir, "mnt"))
        self.marker = f"TOLVO_STEPS_TEST={os.getpid()}-{id(self)}"
        env = {**os.environ, "TOLVO_STEPS_TEST": self.marker.split("=", 1)[1], "TOLVO_STOP_GRACE": "2"}
        env.pop("TOLVO_STEPS_NO_CGROUP", None)
        if not cgroups:
            env["TOLVO_STEPS_NO_CGROUP"] = "1"
        self.log = open(os.path.join(self.dir, "driver2.out" if beside else "driver.out"), "w+")
        test.addCleanup(self.log.close)
        # a session of its own, as a terminal gives the test command
        self.proc = subprocess.Popen([sys.executable, "-c", DRIVER, TOP, repr(plan)], cwd=self.dir, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        test.addCleanup(self.kill_leftovers)

    def path(self, name):
        return os.path.join(self.dir, name)

    def wait_for(self, names, limit=30):
        deadline = time.monotonic() + limit
        while not all(os.path.exists(self.path(n)) and os.path.getsize(self.path(n)) for n in names.split()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"never there: {names}\n{self.output()}")
            time.sleep(0.05)

    def finish(self, limit=60):
        self.code = self.proc.wait(limit)
        return self.output()

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def kill_leftovers(self):
        # (a failed test leaves nothing behind for the next)
        if self.proc.poll() is None:
            self.proc.kill()
        for pid in living_with(self.marker):
            os.kill(pid, signal.SIGKILL)
        subprocess.run(["umount", "-l", self.path("mnt")], stderr=subprocess.DEVNULL)


class Order(unittest.TestCase):
    def test_steps_in_order_a_job_beside_when_its_jobs_are_done(self):
        plan = [
            ("one", "step one", "echo one >>order", {}),
            ("made", "made beside", "until [ -e go ]; do sleep 0.05; done; echo made >>order; echo from made",
             {"beside": True, "after": ["one"], "log": "made.log"}),
            ("two", "step two", "echo two >>order; touch go", {}),
            ("needs", "step that needs it", "echo needs >>order", {"after": ["made"]}),
            ("late", "beside after the last", "echo late >>order", {"beside": True, "after": ["needs"],
                                                                     "log": "late.log"}),
        ]
        run = Driver(self, plan)
        out = run.finish()
        self.assertEqual(run.code, 0, out)
        with open(run.path("order")) as f:
            self.assertEqual(f.read().split(), ["one", "two", "made", "needs", "late"])
        self.assertIn("=== the report of what ran beside the rest: made beside\nfrom made\n", out)
        self.assertIn("=== the steps' seconds (passed)", out)
        for line in ("  step one", "  made beside (beside the rest)", "  step that needs it", "  all of it"):
            self.assertIn(line, out)

    def test_what_a_job_left_running_ends_with_it(self):
        for cgroups in (True, False):
            with self.subTest(cgroups=cgroups):
                run = Driver(self, [("a", "leaves things", EVERYTHING + " sleep 0.5", {}),
                                    ("b", "after it", f"until [ -s inside.pid ]; do sleep 0.05; done", {})],
                             cgroups)
                out = run.finish()
                self.assertEqual(run.code, 0, out)
                self.assertEqual(living_with(run.marker), [], out)

    def test_no_wait_note_for_the_end_of_the_step_before(self):
        # Ending what step one left (it ignores TERM) takes the 1 s grace;
        # step two needs nothing, so it waited for nothing.
        plan = [("a", "leaves one", "bash -c 'trap \"\" TERM; sleep 300' & sleep 0.2", {}),
                ("b", "needs nothing", "true", {})]
        run = Driver(self, plan)
        out = run.finish()
        self.assertEqual(run.code, 0, out)
        self.assertIn("  needs nothing\n", out)
        self.assertNotIn("after waiting", out)


class Failure(unittest.TestCase):
    def test_the_first_failure_ends_the_run(self):
        cases = [  # what fails, and what is still running then
            ("a step", [
                ("bg", "beside", f"{EVERYTHING} wait", {"beside": True, "log": "bg.log"}),
                ("s1", "step one", f"until [ -e inside.pid ]; do sleep 0.05; done; echo failing; exit 3", {}),
                ("s2", "step two", "touch not-reached", {})],
             "step one: FAILED, exit 3"),
            ("a job beside", [
                ("bad", "the bad one", "until [ -e inside.pid ]; do sleep 0.05; done; echo failing; exit 4",
                 {"beside": True, "log": "bad.log"}),
                ("s1", "step one", f"{EVERYTHING} wait", {}),
                ("s2", "step two", "touch not-reached", {})],
             "the bad one (beside the rest: FAILED, exit 4)"),
        ]
        for what, plan, line in cases:
            for cgroups in (True, False):
                with self.subTest(what=what, cgroups=cgroups):
                    run = Driver(self, plan, cgroups)
                    out = run.finish()
                    self.assertEqual(run.code, 1, out)
                    self.assertIn(line, out)
                    self.assertIn("failing", out)  # its output, or its log, shown
                    self.assertIn("ended unfinished", out)
                    self.assertFalse(os.path.exists(run.path("not-reached")))
                    self.assertEqual(living_with(run.marker), [], out)


class Stop(unittest.TestCase):
    # Made like the test command: roots made beside from the start, a build
    # step, then emulated runs beside the tests. Each job starts what a stop
    # must reach; its marker file says it is at that moment.
    PLAN = [
        ("roots", "the roots made", f"mkdir -p roots/mnt; cd roots; {EVERYTHING} echo >../roots.now; wait",
         {"beside": True, "log": "roots.log"}),
        ("build", "the build", f"until [ -e roots.now ]; do sleep 0.05; done; mkdir -p build/mnt; cd build; {EVERYTHING} "
                               "echo >../build.now; until [ -e ../go ]; do sleep 0.05; done", {}),
        ("emulated", "the emulated runs", f"mkdir -p emulated/mnt; cd emulated; {EVERYTHING} echo >../emulated.now; wait",
         {"beside": True, "after": ["build"], "log": "emulated.log"}),
        ("tests", "the tests", "sleep 300", {}),
    ]
    MOMENTS = {  # the moment: the jobs running then, and what lets the run on to it
        "roots": (("roots",), ""),
        "build": (("roots", "build"), ""),
        "emulated": (("roots", "emulated"), "go"),  # the build done
    }
    WAYS = [  # how the stop is sent, and the code it ends with
        ("INT to the process group", signal.SIGINT, True, 130),
        ("TERM to the driver alone", signal.SIGTERM, False, 143),
        ("HUP to the driver alone", signal.SIGHUP, False, 129),
    ]

    def test_a_stop_ends_everything_within_10_s(self):
        for moment, (running, let_on) in self.MOMENTS.items():
            for way, sig, to_group, code in self.WAYS:
                for cgroups in (True, False):
                    with self.subTest(moment=moment, way=way, cgroups=cgroups):
                        self.stop_at(running, let_on, sig, to_group, code, cgroups)

    def stop_at(self, running, let_on, sig, to_group, code, cgroups):
        run = Driver(self, self.PLAN, cgroups)
        if let_on:
            open(run.path(let_on), "w").close()
        for d in running:
            run.wait_for(f"{d}.now " + " ".join(f"{d}/{f}" for f in STARTED.split()))
        ns = set()
        for d in running:
            for f in ("mnt.ns", "pid.ns"):
                with open(run.path(f"{d}/{f}")) as fh:
                    ns.add(fh.read().strip())
        self.assertTrue(ns <= namespaces_in_use(run.marker), "the jobs' namespaces are there before the stop")
        sent = time.monotonic()
        if to_group:
            os.killpg(run.proc.pid, sig)
        else:
            os.kill(run.proc.pid, sig)
        deadline = sent + 10
        while living_with(run.marker) or run.proc.poll() is None:
            self.assertLess(time.monotonic(), deadline, f"still running 10 s after the stop:\n{run.output()}")
            time.sleep(0.05)
        out = run.output()
        self.assertEqual(run.code if hasattr(run, "code") else run.proc.returncode, code, out)
        self.assertIn(f"stopped by {signal.Signals(sig).name}, exit {code}", out)
        # A namespace lasts while a process is in it or a mount holds it.
        self.assertEqual(ns & namespaces_in_use(run.marker), set(), "a namespace of the run is left")
        held = subprocess.run(["findmnt", "-rn", "-t", "nsfs", "-o", "SOURCE"], stdout=subprocess.PIPE,
                              text=True).stdout
        self.assertFalse([n for n in ns if n.split("[")[1].rstrip("]") in held], held)
        mounts = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], stdout=subprocess.PIPE, text=True).stdout
        self.assertNotIn(run.dir, mounts)

    def test_a_stop_ends_a_job_that_forks_and_exits_in_a_loop(self):
        # Each process lives a moment: two readings of /proc can both miss
        # it, yet it never leaves its process group, so a group without a
        # member is the proof that it is gone.
        loop = ("python3 -c 'import os, signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                "open(\"loop.group\", \"w\").write(str(os.getpgrp()))\n"
                "while True:\n    if os.fork(): os._exit(0)\n' & wait")
        for cgroups in (True, False):
            with self.subTest(cgroups=cgroups):
                run = Driver(self, [("loop", "forks in a loop", loop, {})], cgroups)
                run.wait_for("loop.group")
                with open(run.path("loop.group")) as f:
                    group = int(f.read())
                self.addCleanup(kill_group, group)
                os.kill(run.proc.pid, signal.SIGTERM)
                out = run.finish()
                self.assertEqual(run.code, 143, out)
                with self.assertRaises(ProcessLookupError, msg=f"the loop goes on after the stop\n{out}"):
                    os.killpg(group, 0)

    def test_a_stop_is_not_held_by_a_stdout_nobody_reads(self):
        # The driver's stdout a pipe that is never read: its own lines must
        # not keep it from ending the jobs, nor from exiting.
        marker = f"TOLVO_STEPS_TEST={os.getpid()}-unread"
        env = {**os.environ, "TOLVO_STEPS_TEST": marker.split("=", 1)[1], "TOLVO_STOP_GRACE": "2"}
        work = tempfile.mkdtemp(prefix="tolvo-steps-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        plan = [("flood", "floods stdout", "echo >flooding; yes 'flood line'", {})]
        proc = subprocess.Popen([sys.executable, "-c", DRIVER, TOP, repr(plan)], cwd=work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in living_with(marker)])
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(work, "flooding")):
            self.assertLess(time.monotonic(), deadline, "the flood never started")
            time.sleep(0.05)
        os.kill(proc.pid, signal.SIGTERM)
        try:
            code = proc.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("the driver still runs 20 s after TERM, its stdout unread")
        self.assertEqual(code, 143)
        self.assertEqual(living_with(marker), [])

    def test_a_closed_terminal_still_gives_the_signals_status(self):
        # A terminal that closes: stdout a pipe whose reader went, then HUP.
        marker = f"TOLVO_STEPS_TEST={os.getpid()}-closed"
        env = {**os.environ, "TOLVO_STEPS_TEST": marker.split("=", 1)[1], "TOLVO_STOP_GRACE": "2"}
        work = tempfile.mkdtemp(prefix="tolvo-steps-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        plan = [("s1", "waits", "sleep 300", {})]
        proc = subprocess.Popen([sys.executable, "-c", DRIVER, TOP, repr(plan)], cwd=work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in living_with(marker)])
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(proc.stdout.readline(), b"=== waits\n")
        proc.stdout.close()
        os.kill(proc.pid, signal.SIGHUP)
        self.assertEqual(proc.wait(20), 129)
        self.assertEqual(living_with(marker), [])


class Faults(unittest.TestCase):
    def test_a_log_deleted_before_it_is_shown(self):
        plan = [("gone", "its log deleted", "rm gone.log", {"beside": True, "log": "gone.log"}),
                ("s1", "step one", "until [ ! -e gone.log ]; do sleep 0.05; done; sleep 0.3", {})]
        run = Driver(self, plan)
        out = run.finish()
        self.assertEqual(run.code, 0, out)
        self.assertIn("its log cannot be read", out)
        self.assertIn("=== the steps' seconds (passed", out)

    def test_a_big_log_is_shown_without_reading_it_whole(self):
        # 400 MB of log, the driver's address space held to 300 MB: read
        # whole, the log alone would not fit.
        import resource
        work = tempfile.mkdtemp(prefix="tolvo-steps-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        plan = [("big", "big log", "truncate -s 400M big.log", {"beside": True, "log": "big.log"})]
        limit = 300 << 20
        proc = subprocess.run([sys.executable, "-c", DRIVER, TOP, repr(plan)], cwd=work, timeout=120,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_a_second_run_on_the_tree_exits_at_once(self):
        first = Driver(self, [("s1", "waits", "echo >waiting; until [ -e go ]; do sleep 0.05; done", {})])
        first.wait_for("waiting")
        second = Driver(self, [("s1", "must not run", "touch ran-twice", {})], beside=first)
        out = second.finish()
        self.assertEqual(second.code, 1, out)
        self.assertIn("another run of the test command runs on this tree", out)
        self.assertFalse(os.path.exists(first.path("ran-twice")))
        open(first.path("go"), "w").close()
        out = first.finish()
        self.assertEqual(first.code, 0, out)

    def test_a_killed_drivers_cgroup_is_ended_by_the_next_run(self):
        # What SIGKILL to a driver leaves: its cgroup, with a job still in it.
        with open("/proc/self/mountinfo") as f:
            mount = next((line.split()[4] for line in f if line.split()[line.split().index("-") + 1] == "cgroup2"),
                         None)
        # A root of another release, say, has no cgroup2 mounted: no driver
        # there makes cgroups, so none is left to end.
        if mount is None:
            self.skipTest("no cgroup2 mounted here")
        with open("/proc/self/cgroup") as f:
            own = next(line[3:].strip() for line in f if line.startswith("0::"))
        dead = subprocess.Popen(["true"])
        dead.wait()
        stale = os.path.join(mount + own, f"tolvo-test-{dead.pid}", "job")
        os.makedirs(stale)
        self.addCleanup(lambda: [os.rmdir(d) for d in (stale, os.path.dirname(stale)) if os.path.exists(d)])
        def enter():
            with open(os.path.join(stale, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        left = subprocess.Popen(["sleep", "300"], preexec_fn=enter)
        self.addCleanup(lambda: left.poll() is None and (left.kill(), left.wait()))
        with open(os.path.join(stale, "cgroup.procs")) as f:
            self.assertEqual(f.read().split(), [str(left.pid)])
        run = Driver(self, [("s1", "next run", "true", {})])
        out = run.finish()
        self.assertEqual(run.code, 0, out)
        self.assertEqual(left.wait(10), -signal.SIGKILL)
        self.assertFalse(os.path.exists(os.path.dirname(stale)), "the stale cgroup is still there")


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("steps_test.py needs root (namespaces, cgroups): skipped")
        sys.exit(77)
    unittest.main()
