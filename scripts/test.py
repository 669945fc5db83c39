# SPDX-License-Identifier: MIT
"""The test command's plan, run by scripts/steps.py (scripts/test.sh starts it).

The steps, in order: what is missing installed; the Windows build and its
tests under Wine; the Debian package; the ARM chroots' entry refused where
namespaces are; the ARM packages of each release cross-built; the fuzz
targets; the sanitizer and the plain builds; every test under Xvfb, in the
sanitizer build and in the plain one. Beside them, from the start, what
mostly fetches and unpacks packages into roots of its own (Debian's QA tools,
the ARM chroots, the other releases' roots); and, once what they need is
built, what mostly waits for an emulator or a timer (the ARM tests under
qemu-user, the other releases' builds and tests, the soak).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from steps import Job, run  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def script(path, *args):
    return ["bash", os.path.join(root, path), *args]


def under_xvfb(*command):
    # an Xvfb of its own for each, on a display no other run here has
    return script("scripts/xvfb.sh", *command)


def ctest(build, *args):
    cores = str(len(os.sched_getaffinity(0)))
    return under_xvfb("ctest", "--test-dir", build, "--output-on-failure", "-j" + cores, *args)


def arm_releases():
    out = subprocess.run(["bash", "-c", 'source "$0/scripts/arm_chroot.sh" && arm_releases', root],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.split()


def plan():
    os.environ["NO_AT_BRIDGE"] = "1"
    build = os.environ.setdefault("BUILD_DIR", os.path.join(root, "build"))
    windows = os.path.join(root, "build-windows")
    arm = os.path.join(root, "build-arm")
    asan = os.path.join(root, "build-asan")
    jobs = [
        Job("setup", "installing what is missing (scripts/setup.sh)", script("scripts/setup.sh")),
        Job("qa", "the Debian packages of each release through Debian's QA tools: sbuild, lintian, "
            "piuparts, autopkgtest", script("tests/packaging/debian_qa.sh", os.path.join(root, "build-deb")),
            beside=True, after=["setup"], log=os.path.join(root, "build-deb/debian_qa.log")),
        Job("arm_chroots", "the ARM chroots made", script("scripts/cross_arm.sh", "--chroots"),
            beside=True, after=["setup"], log=os.path.join(arm, "chroots.log")),
        Job("roots", "the other releases' roots made", script("tests/release/release_test.sh", "--roots"),
            beside=True, after=["setup"], log=os.path.join(root, "build-release/roots.log")),
        Job("windows", "the Windows build (scripts/cross_windows.sh)", script("scripts/cross_windows.sh", windows)),
        Job("wine", "the Windows program under Wine", under_xvfb("bash", os.path.join(root, "tests/windows/wine_test.sh"), windows)),
        Job("wine_network", "the Windows program's network ports under Wine, against ser2net",
            under_xvfb("bash", os.path.join(root, "tests/windows/network_wine_test.sh"), windows)),
        Job("schannel", "the Windows program's TLS stream under Wine, against openssl s_server",
            script("tests/windows/schannel_test.sh", windows)),
        Job("wine_packages", "the Windows zip and installer under Wine",
            under_xvfb("bash", os.path.join(root, "tests/windows/package_test.sh"), windows)),
        Job("deb", "the Debian package", script("tests/packaging/package_test.sh")),
        Job("chroot_entry", "the ARM chroot's steps where namespaces are refused: failing at once",
            script("tests/arm/chroot_entry_test.sh")),
        Job("arm", "the arm64 and armhf packages of each release, cross-built in its chroot",
            script("scripts/cross_arm.sh", arm), after=["arm_chroots"]),
        # The ARM tests mostly wait for qemu-user: beside the host's builds
        # and tests, one after the other, in network namespaces of their own.
        Job("arm_packages", "the ARM packages' tests", script("tests/arm/package_test.sh", arm),
            beside=True, after=["arm"], log=os.path.join(arm, "tests.log")),
    ]
    for release in arm_releases():
        for arch in ("arm64", "armhf"):
            jobs.append(Job(f"emulated_{release}_{arch}", f"the {release} {arch} tests under qemu-user",
                            script("tests/arm/emulated_test.sh", release, arch), beside=True, part=True,
                            after=[jobs[-1].key], log=os.path.join(arm, f"emulated-{release}-{arch}.log")))
    jobs += [
        Job("fuzz", "fuzz targets of the parsers of outside input: each over its corpus, then new inputs for 7 s",
            script("scripts/fuzz.sh", "7")),
        Job("asan_build", "the sanitizer build",
            script("scripts/build.sh", "-DTOLVO_SANITIZE=ON", "-DTOLVO_BUILD_TESTS=ON"), env={"BUILD_DIR": asan}),
        Job("build", "the plain build", script("scripts/build.sh", "-DTOLVO_BUILD_TESTS=ON", "-DTOLVO_BUILD_BENCH=ON")),
        # The other releases' builds and tests leave a core idle as the
        # host's do; they start once the host's builds are done.
        Job("release", "the other Debian releases: built from source and tested on a root of each",
            script("tests/release/release_test.sh", windows, os.path.join(root, "build-release")),
            beside=True, after=["roots", "build"], log=os.path.join(root, "build-release/release.log")),
        # The soak mostly waits for its own timers: beside the tests, on a
        # display of its own.
        Job("soak", "soak of the real program, 60 s", under_xvfb(os.path.join(build, "tests/app/soak"), "60"),
            beside=True, after=["build"], log=os.path.join(build, "soak.log")),
        # The neighbour test and the real-driver rigs run once, in the plain
        # build: each takes a minute, and their layer code runs under the
        # sanitizers in the layer's own tests.
        Job("asan_tests", "tests under AddressSanitizer and UndefinedBehaviorSanitizer",
            ctest(asan, "-E", "^(neighbours|real_drivers.*)$"),
            env={"LSAN_OPTIONS": f"suppressions={root}/tests/lsan.supp:print_suppressions=0",
                 "UBSAN_OPTIONS": "print_stacktrace=1"}),
        # Here the rigs have all they need (the ARM packages are built): a
        # part missing is a fault of the run, not a reason to skip.
        Job("tests", "tests", ctest(build), env={"TOLVO_RIGS_REQUIRED": "1"}),
    ]
    return jobs


def main():
    code = 1
    try:
        code = run(plan(), lock=os.path.join(root, "build", ".test-command.lock"))
    finally:
        # Run through sudo by scripts/test.sh, the build trees go back to the
        # user who asked.
        owner = os.environ.get("TOLVO_TEST_OWNER")
        if owner:
            trees = [os.path.join(root, d) for d in ("build", "build-asan", "build-windows", "build-arm",
                                                     "build-deb", "build-fuzz", "build-release")]
            subprocess.run(["chown", "-R", owner, *[t for t in trees if os.path.exists(t)]])
    return code


if __name__ == "__main__":
    sys.exit(main())
