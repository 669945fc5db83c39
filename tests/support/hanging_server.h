// SPDX-License-Identifier: MIT
// Servers on 127.0.0.1 whose open hangs, and what an open cut short could
// leave behind in the process: threads, sockets, eventfds.
#ifndef TOLVO_TEST_HANGING_SERVER_H
#define TOLVO_TEST_HANGING_SERVER_H

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace net_test {

// A server on 127.0.0.1 whose open hangs. FullQueue listens with room for
// one connection in its accept queue and takes it with one of its own, so
// the kernel drops the SYNs of the open.s connect until LetIn accepts
// that one (the open.s connect gets through at its next SYN). Silent
// leaves the accepting to the kernel and never says a word: a connect
// that succeeds at once and a negotiation that is never answered.
class HangingServer {
public:
    enum Kind { FullQueue, Silent };
    explicit HangingServer(Kind kind) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, kind == FullQueue ? 0 : 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        if (kind == FullQueue) {
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) port_ = 0;
        }
    }
    ~HangingServer() {
        for (int fd : {listener_, filler_, accepted_})
            if (fd >= 0) close(fd);
    }
    int port() const { return port_; }
    // Readable once a connection waits in the queue (Silent).
    int listener() const { return listener_; }
    // Makes room in the accept queue, and accepts the open.s connection
    // once it came; -1 when it did not come within the limit.
    int LetIn() {
        accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);  // the filler
        if (accepted_ >= 0) close(accepted_);
        accepted_ = -1;
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) return -1;
        accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_;
    }

private:
    int listener_ = -1, filler_ = -1, accepted_ = -1, port_ = 0;
};

inline std::set<std::string> Entries(const char* dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The process's sockets and eventfds: what an open that was cut short
// could leave behind.
inline int OpenSocketsAndEventfds() {
    int count = 0;
    for (const std::string& fd : Entries("/proc/self/fd")) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + fd;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string t = target;
        if (t.rfind("socket:", 0) == 0 || t == "anon_inode:[eventfd]") ++count;
    }
    return count;
}

}  // namespace net_test

#endif
