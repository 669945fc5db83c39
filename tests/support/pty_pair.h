// SPDX-License-Identifier: MIT
// A real pseudo-terminal standing in for the far end of a serial line.
#ifndef TOLVO_TEST_PTY_PAIR_H
#define TOLVO_TEST_PTY_PAIR_H

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

class PtyPair {
public:
    PtyPair() {
        char name[128];
        // Zeroed first: cfmakeraw leaves the speeds and the kernel's input
        // speed bits as they were, and a test would start from whatever the
        // stack held (a fresh pty's input at 1500000 baud was seen).
        termios raw{};
        cfmakeraw(&raw);
        cfsetspeed(&raw, B9600);
        if (openpty(&master_, &slave_, name, &raw, nullptr) == 0) {
            slavePath_ = name;
            fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        } else {
            master_ = slave_ = -1;
        }
    }
    ~PtyPair() {
        CloseMaster();
        if (slave_ >= 0) close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0; }
    int master() const { return master_; }
    // Our own descriptor of the slave: keeps the tty alive between opens and
    // lets a test read back the line settings that reached it.
    int slave() const { return slave_; }
    const std::string& slavePath() const { return slavePath_; }

    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    // The far end talking: all of data, waiting while the tty is full.
    void Send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t w = write(master_, data.data() + done, data.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            pollfd p{master_, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return;
        }
    }

    // What the far end has received: reads until `want` bytes came or nothing
    // arrived for `quietMs`.
    std::string Receive(size_t want = SIZE_MAX, int quietMs = 200) {
        std::string got;
        char buf[4096];
        while (got.size() < want) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) break;
            const ssize_t r = read(master_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// A file's whole content, or "<none>" when there is none to read.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<none>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entries of a directory, without "." and ".."; -1 if it cannot be read.
inline int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

inline int CountOpenFds() {
    const int n = CountEntries("/proc/self/fd");
    return n < 0 ? 0 : n - 1;  // less the directory stream itself
}

inline long long ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

#endif
