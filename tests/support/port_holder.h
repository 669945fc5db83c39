// SPDX-License-Identifier: MIT
// Another process holding a port, for as long as the object lives.
#ifndef TOLVO_TEST_PORT_HOLDER_H
#define TOLVO_TEST_PORT_HOLDER_H

#include "detach.h"
#include "pty_pair.h"
#include "win32_serial.h"

#include <csignal>
#include <cstdio>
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
        Pyserial,   // pyserial's default open, run apart from us (see below)
        Minicom     // minicom in a terminal of its own (script), apart from us too
    };

    PortHolder(Kind kind, const std::string& win32Name, const std::string& path) {
        if (kind == Kind::Minicom) {  // the lock file minicom takes: /dev/pts/3 gives LCK..pts_3
            std::string name = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
            for (char& c : name)
                if (c == '/') c = '_';
            minicomLock_ = "/var/lock/LCK.." + name;
        }
        int ready[2];
        if (pipe(ready) != 0) return;
        if (kind == Kind::Minicom) {
            char home[] = "/tmp/tolvo-minicom-XXXXXX";
            if (!mkdtemp(home)) return;
            home_ = home;
        }
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            if (kind == Kind::Pyserial) RunPyserial(path, ready[1]);
            if (kind == Kind::Minicom) RunMinicom(path, home_, ready[1]);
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
            if (kind == Kind::Pyserial || kind == Kind::Minicom) {  // it tells its PID; its parent has ended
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
        if (child_ > 0) {  // also one that could not take the port and waits to be ended
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (pid_ > 0 && pid_ != child_) {  // not our child: watch its descriptors go
            const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
            for (int i = 0; i < 6000 && CountEntries(fdDir) > 0; ++i) usleep(10000);  // 60 s, for a loaded machine
            // Killed, minicom leaves its lock file in the machine's shared
            // lock directory; once its PID is another process's, it would
            // keep every later test off that pty.
            if (!minicomLock_.empty() && std::atoi(FileText(minicomLock_).c_str()) == pid_)
                unlink(minicomLock_.c_str());
        }
        pid_ = child_ = -1;
        if (!home_.empty()) {
            unlink((home_ + "/.minirc.dfl").c_str());
            unlink((home_ + "/screen").c_str());
            rmdir(home_.c_str());
            home_.clear();
        }
    }

private:
    // pyserial's default open takes no lock at all. It runs apart from us (its
    // parent ends at once) and inherits none of our descriptors, as another
    // program would: a test that holds the pty's master is the line's far end,
    // and so would be its children.
    [[noreturn]] static void RunPyserial(const std::string& path, int readyFd) {
        LeaveParent();
        dup2(readyFd, 1);
        closefrom(3);
        execl("/usr/bin/python3", "python3", "-c",
              "import os, serial, sys, time\n"
              "s = serial.Serial(sys.argv[1], 115200)\n"
              "sys.stdout.write('1%d\\n' % os.getpid()); sys.stdout.flush(); time.sleep(120)\n",
              path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // minicom, without the modem's init and reset strings, so that it sends
    // nothing; ready once it has the port open and has said so on its screen,
    // which it does after setting the line up: a caller that read the line's
    // settings as soon as the port was open could see minicom change them.
    // Tells its PID as pyserial does.
    [[noreturn]] static void RunMinicom(const std::string& path, const std::string& home, int readyFd) {
        LeaveParent();
        const std::string rc = home + "/.minirc.dfl";
        if (FILE* f = std::fopen(rc.c_str(), "w")) {
            std::fputs("pu minit\npu mreset\n", f);
            std::fclose(f);
        }
        const std::string screen = home + "/screen";
        const pid_t term = fork();
        if (term == 0) {
            closefrom(3);
            setenv("HOME", home.c_str(), 1);
            setenv("TERM", "xterm", 1);
            setenv("LC_ALL", "C", 1);  // its screen is read in English
            const int null = open("/dev/null", O_RDWR);
            const int out = open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            const std::string command = "exec minicom -D " + path;
            execlp("script", "script", "-qfec", command.c_str(), "/dev/null", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait for the minicom that our script started to have the port open,
        // up to 60 s: minicom starts slowly on a loaded machine. Only ours: a
        // minicom of another test on the machine may show the same text for
        // a pty of its own devpts, or for ours once it had this number.
        for (int i = 0; i < 6000; ++i) {
            const pid_t pid = ProcessHolding("minicom", path, term);
            if (pid && FileText(screen).find("Press CTRL-A Z") != std::string::npos) {
                dprintf(readyFd, "1%d\n", static_cast<int>(pid));
                _exit(0);
            }
            usleep(10000);
        }
        // Not ready in time: a minicom left behind would reopen the pty's
        // name whenever the number is given again, to another test.
        if (const pid_t late = ProcessHolding("minicom", path, term)) kill(late, SIGKILL);
        kill(term, SIGKILL);
        _exit(2);
    }
    static std::string FileText(const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
            std::fclose(f);
        }
        return text;
    }
    // The parent in /proc/PID/stat, or 0.
    static pid_t ParentOf(const std::string& dir) {
        const std::string stat = FileText(dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        char state = 0;
        int parent = 0;
        return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
    }
    // A process called `comm`, a child of `parent`, with `path` open.
    static pid_t ProcessHolding(const char* comm, const std::string& path, pid_t parent) {
        DIR* proc = opendir("/proc");
        if (!proc) return 0;
        pid_t found = 0;
        while (const dirent* e = readdir(proc)) {
            if (found || e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string dir = std::string("/proc/") + e->d_name;
            char name[64] = {};
            if (FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
                if (!std::fgets(name, sizeof name, f)) name[0] = '\0';
                std::fclose(f);
            }
            if (std::string(name) != std::string(comm) + "\n" || ParentOf(dir) != parent) continue;
            DIR* fds = opendir((dir + "/fd").c_str());
            if (!fds) continue;
            while (const dirent* fd = readdir(fds)) {
                char target[256];
                const ssize_t n = readlink((dir + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
                if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = std::atoi(e->d_name);
            }
            closedir(fds);
        }
        closedir(proc);
        return found;
    }

    pid_t child_ = -1;
    std::string minicomLock_;
    pid_t pid_ = -1;
    std::string home_;  // minicom's, with its settings file
};

#endif
