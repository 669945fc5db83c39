// SPDX-License-Identifier: MIT
// Another process holding a port, for as long as the object lives.
#ifndef TOLVO_TEST_PORT_HOLDER_H
#define TOLVO_TEST_PORT_HOLDER_H

#include "win32_serial.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

class PortHolder {
public:
    enum class Kind {
        OurLayer,   // our layer's exclusive open of the COM name (flock, lock file, TIOCEXCL)
        BareFlock,  // a flock on the node, as some tools take it
        PlainOpen,  // an open() and nothing else, as minicom and pyserial do by default
        Pyserial    // pyserial's default open, run apart from us (see below)
    };

    PortHolder(Kind kind, const std::string& win32Name, const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            if (kind == Kind::Pyserial) RunPyserial(path, ready[1]);
            bool ok;
            if (kind == Kind::OurLayer) {
                ok = CreateFileA(win32Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
            } else {
                const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                ok = fd >= 0 && (kind == Kind::PlainOpen || flock(fd, LOCK_EX | LOCK_NB) == 0);
            }
            const char r = ok ? '1' : '0';
            if (write(ready[1], &r, 1) != 1) _exit(2);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char r = '0';
        if (read(ready[0], &r, 1) == 1 && r == '1') {
            pid_ = child_;
            if (kind == Kind::Pyserial) {  // it tells its own PID; its parent has ended
                char line[32] = {};
                for (size_t i = 0; i + 1 < sizeof line && read(ready[0], line + i, 1) == 1 && line[i] != '\n';) ++i;
                pid_ = std::atoi(line);
                waitpid(child_, nullptr, 0);
                child_ = -1;
            }
        }
        close(ready[0]);
    }
    ~PortHolder() { Stop(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool holding() const { return pid_ > 0; }

    // Ends it, and returns once its descriptors are gone.
    void Stop() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        if (child_ > 0) waitpid(child_, nullptr, 0);
        if (pid_ > 0 && pid_ != child_) {  // not our child: watch its descriptors go
            const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
            for (int i = 0; i < 500 && Entries(fdDir) > 0; ++i) usleep(10000);
        }
        pid_ = child_ = -1;
    }

private:
    // pyserial's default open takes no lock at all. It runs apart from us (its
    // parent ends at once) and inherits none of our descriptors, as another
    // program would: a test that holds the pty's master is the line's far end,
    // and so would be its children.
    [[noreturn]] static void RunPyserial(const std::string& path, int readyFd) {
        if (fork() != 0) _exit(0);
        dup2(readyFd, 1);
        closefrom(3);
        execl("/usr/bin/python3", "python3", "-c",
              "import os, serial, sys, time\n"
              "s = serial.Serial(sys.argv[1], 115200)\n"
              "sys.stdout.write('1%d\\n' % os.getpid()); sys.stdout.flush(); time.sleep(120)\n",
              path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    static int Entries(const std::string& dir) {
        DIR* d = opendir(dir.c_str());
        if (!d) return 0;
        int n = 0;
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }

    pid_t child_ = -1;
    pid_t pid_ = -1;
};

#endif
