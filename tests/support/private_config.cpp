// SPDX-License-Identifier: MIT
// Linked into every test program: before main it gives the program a home
// and a configuration of its own, an empty directory, so that no test reads
// the network ports (or any other setting) of the user who runs it, nor the
// machine's /etc/tolvo-serial-sample/network-ports. A developer with COM 100
// in ~/.config/tolvo-serial-sample/network-ports would otherwise have that
// network port take the place of the pty the tests give COM 100. Tests that
// want a configuration set these variables again to a tree of their own. The
// children a test starts inherit the same environment; the directory goes
// when the program that made it ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path), 0; }

struct PrivateConfiguration {
    std::string dir;
    pid_t owner = 0;

    PrivateConfiguration() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/tolvo-test-home-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            std::fprintf(stderr, "test: no private home in %s: %s\n", tmpl.c_str(), std::strerror(errno));
            std::exit(1);
        }
        dir = tmpl;
        owner = getpid();
        // A test's child may run as another user (the neighbour test's): it
        // finds nothing here either, rather than a directory it may not enter.
        chmod(dir.c_str(), 0755);
        const std::string config = dir + "/.config";
        mkdir(config.c_str(), 0755);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // The system's file is read below this root: DIR/etc/... does not exist.
        setenv("TOLVO_NETWORK_PORTS_ROOT", dir.c_str(), 1);
        // And the kept COM numbers: no link, record or udev rule of the machine's.
        setenv("TOLVO_STABLE_NUMBERS_ROOT", dir.c_str(), 1);
    }
    ~PrivateConfiguration() {
        // Not in a forked child that ends through exit(): the directory is its parent's.
        if (!dir.empty() && getpid() == owner) nftw(dir.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
} gPrivateConfiguration;

}  // namespace
