// SPDX-License-Identifier: MIT
// A process of a name of our choosing, as any local user may start one: it
// holds a node open (and flocked, if asked), or nothing, for a minute.
#ifndef TOLVO_TEST_NAMED_HOLDER_H
#define TOLVO_TEST_NAMED_HOLDER_H

#include "pty_pair.h"

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// The program's file name: longer than the 15 characters /proc/PID/comm keeps.
constexpr const char* kLongName = "tolvo_holder_with_a_long_name";

// It runs a copy of sleep named kLongName in `binDir`, with `argv0` as its
// argv[0] (what /proc/PID/cmdline shows first; the copy's path unless told), and
// holds `node` open when one is given. It does not descend from this
// process, which holds the test's pty masters and so is their far end.
class NamedHolder {
public:
    NamedHolder(const std::string& binDir, const std::string& node, bool withFlock,
                const char* name = nullptr) {
        const std::string bin = binDir + "/" + kLongName;
        const std::string argv0 = name ? name : bin;
        if (access(bin.c_str(), X_OK) != 0) std::system(("cp /bin/sleep '" + bin + "'").c_str());
        int report[2];
        if (pipe(report) != 0) return;
        const pid_t first = fork();
        if (first == 0) {
            if (fork() != 0) _exit(0);
            for (int fd = 3; fd < 1024; ++fd)  // none of our ptys' masters: it would be their far end
                if (fd != report[1]) close(fd);
            if (!node.empty()) {
                const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                if (fd < 0 || (withFlock && flock(fd, LOCK_EX | LOCK_NB) != 0)) _exit(1);
            }
            const pid_t self = getpid();
            if (write(report[1], &self, sizeof self) != sizeof self) _exit(1);
            close(report[1]);
            execl(bin.c_str(), argv0.c_str(), "60", static_cast<char*>(nullptr));
            _exit(1);
        }
        close(report[1]);
        waitpid(first, nullptr, 0);
        pollfd p{report[0], POLLIN, 0};
        if (poll(&p, 1, 60000) == 1 && read(report[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = 0;
        close(report[0]);
        // Ready once it runs as the program of that name.
        const std::string cmdline = argv0 + std::string(1, '\0') + "60" + std::string(1, '\0');
        for (int i = 0; i < 6000 && pid_ > 0; ++i) {  // 60 s, for a loaded machine
            if (Slurp("/proc/" + std::to_string(pid_) + "/cmdline") == cmdline) break;
            usleep(10000);
        }
    }
    ~NamedHolder() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    NamedHolder(const NamedHolder&) = delete;
    NamedHolder& operator=(const NamedHolder&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

#endif
