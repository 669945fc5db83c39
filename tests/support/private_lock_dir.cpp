// SPDX-License-Identifier: MIT
// Linked into every test program that opens ports: their lock files go to a
// lock directory of the program's own. The machine's is shared with every
// other program on it, and with another run of the tests, which may hold the
// same LCK.. names (a link named "port" in /tmp, a pty number). As root, the
// program moves, before main, into a mount namespace of its own with an empty
// tmpfs over the lock directory; the children it starts see the same. Without
// root the lock directory stays the machine's.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

struct PrivateLockDirectory {
    PrivateLockDirectory() {
        if (geteuid() != 0) return;
        // /var/lock is the layer's; on Debian it leads to /run/lock.
        char dir[PATH_MAX];
        if (!realpath("/var/lock", dir)) return;  // none here: nothing to share either
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tolvo-test-lock", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=1m") != 0) {
            std::fprintf(stderr, "test: no private lock directory over %s: %s\n", dir, std::strerror(errno));
            std::exit(1);
        }
    }
} gPrivateLockDirectory;

}  // namespace
