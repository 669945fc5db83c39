#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs the whole test suite headless:
# the Windows program and its packages, tested under Wine; the Debian
# package, built twice and linted, for amd64 and, cross-built in a chroot of
# each Debian release served, for arm64 and armhf, whose tests run under
# qemu-user; the amd64 package of each Debian release built, linted,
# installed and tested in clean chroots of that release by sbuild, lintian,
# piuparts and autopkgtest, and upgraded from one release to the next by
# piuparts, leaving them in build-deb/; then every
# test under Xvfb, once in a plain build and once in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets, a
# minute in all; last, on a root of each other Debian release, the build
# from source and its tests there. What mostly fetches and unpacks packages
# (the QA tools, the ARM chroots, the other releases' roots) runs beside the
# rest from the start, and what mostly waits for an emulator or a timer (the
# ARM tests under qemu-user, the soak, the other releases' tests) beside the
# host's builds and tests;
# the builds of the tests go through ccache (scripts/ccache.sh). At the end,
# one line per step with its seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Mount namespaces and installing the package need root: say so at once
# instead of failing deep inside, and go on through sudo where it is there.
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null && sudo -v 2>/dev/null; then
    echo "the tests need root (mount namespaces, installing the package): running them with sudo"
    exec sudo env TOLVO_TEST_OWNER="$(id -u):$(id -g)" bash "$0" "$@"
  fi
  echo "scripts/test.sh: the tests need root (mount namespaces, installing the Debian package)." >&2
  echo "Run it as root, or as a user who may use sudo." >&2
  exit 1
fi
# The driver is Python's: on a fresh machine, what is missing comes first.
# Debian's own Python, the one the tests' modules are installed for: another
# first on PATH (pyenv's, say) would be put first for every test too.
[ -x /usr/bin/python3 ] || bash "$root/scripts/setup.sh"
# The steps and the jobs beside them are scripts/test.py's plan, run by
# scripts/steps.py. exec: a stop meant for this command (TERM from timeout or
# a CI runner, HUP, a Ctrl-C) reaches the driver itself, which ends every job.
exec /usr/bin/python3 "$root/scripts/test.py" "$@"
