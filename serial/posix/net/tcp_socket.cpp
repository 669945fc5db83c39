// SPDX-License-Identifier: MIT
#include "tcp_socket.h"

#include "deadline.h"
#include "net_port.h"
#include "tcp_platform.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>

namespace serial::net {

namespace {

// The descriptor that cuts short this thread's open; -1: none.
thread_local int gCancel = -1;

}  // namespace

void SetOpenCancel(CancelSignal cancel) { gCancel = cancel; }

long SendNow(Socket s, const void* bytes, std::size_t n) { return send(s, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT); }
long RecvNow(Socket s, void* bytes, std::size_t n) { return recv(s, bytes, n, MSG_DONTWAIT); }
void CloseSocket(Socket s) { close(s); }

unsigned long UnsentBytes(Socket s) {
    int out = 0;
    return ioctl(s, SIOCOUTQ, &out) == 0 && out > 0 ? static_cast<unsigned long>(out) : 0;
}

bool OpenCancelled() {
    if (gCancel < 0) return false;
    pollfd c{gCancel, POLLIN, 0};
    return poll(&c, 1, 0) > 0;
}

int PollOrCancel(pollfd& p, int timeoutMs) {
    if (gCancel < 0) return poll(&p, 1, timeoutMs);
    pollfd both[2] = {p, {gCancel, POLLIN, 0}};
    const int r = poll(both, 2, timeoutMs);
    if (r > 0 && both[1].revents) {
        errno = ECANCELED;
        return -1;
    }
    p.revents = both[0].revents;
    return r;
}

namespace {

// A dead peer is noticed after 5 s of silence and 3 probes 2 s apart; data
// not acknowledged for 10 s fails the connection. Both matter only when the
// peer vanished without a word (a pulled cable): a peer that ends the
// connection is seen at once.
void KeepAlive(int fd) {
    const int one = 1, idle = 5, interval = 2, count = 3;
    const unsigned userTimeoutMs = 10000;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

// A name's look-up, which may outlive the open that asked: the resolver
// cannot be interrupted, so one that does not answer is left to itself on a
// thread of its own, which frees what it found once nobody waits for it.
// It tells its answer on an eventfd, which the open waits for beside the
// descriptor that cuts it short.
struct Lookup {
    ~Lookup() {
        if (answer >= 0) close(answer);
    }
    std::mutex m;
    int answer = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool answered = false, abandoned = false;
    int gai = 0;
    addrinfo* found = nullptr;
};

}  // namespace

// getaddrinfo for a host name by the deadline; EAI_AGAIN with `late` set
// when the resolver did not answer in time.
int LookUpName(const std::string& host, const std::string& port, posix::Deadline deadline, addrinfo*& found,
               bool& late) {
    late = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    auto lookup = std::make_shared<Lookup>();
    if (lookup->answer < 0) return getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    try {
        std::thread([lookup, host, port, hints] {
            addrinfo* result = nullptr;
            const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
            std::lock_guard<std::mutex> hold(lookup->m);
            if (lookup->abandoned) {
                if (gai == 0) freeaddrinfo(result);
                return;
            }
            lookup->gai = gai;
            lookup->found = result;
            lookup->answered = true;
            const std::uint64_t one = 1;
            // One write to a fresh eventfd cannot fail.
            (void)!write(lookup->answer, &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the look-up is made here, as long as it takes.
        return getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    }
    for (;;) {
        const int left = deadline.PollMs();
        pollfd p{lookup->answer, POLLIN, 0};
        const int r = left != 0 ? PollOrCancel(p, left) : 0;
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> hold(lookup->m);
        if (lookup->answered) break;
        if (r < 0 || left == 0) {
            lookup->abandoned = true;
            late = true;
            return EAI_AGAIN;
        }
    }
    std::lock_guard<std::mutex> hold(lookup->m);
    found = lookup->found;
    return lookup->gai;
}

bool StartSockets(std::string&) { return true; }

ConnectError ConnectOne(const addrinfo& a, posix::Deadline deadline, Socket& out, std::string& text) {
    const int s = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (s < 0) {
        text = std::strerror(errno);
        return ConnectError::Other;
    }
    int error = 0;
    if (connect(s, a.ai_addr, a.ai_addrlen) != 0) {
        error = errno;
        while (error == EINPROGRESS || error == EINTR) {
            const int left = deadline.PollMs();
            if (left == 0) {
                error = ETIMEDOUT;
                break;
            }
            pollfd p{s, POLLOUT, 0};
            const int r = PollOrCancel(p, left);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error = r == 0 ? ETIMEDOUT : errno;
                break;
            }
            socklen_t len = sizeof error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            break;
        }
    }
    if (error == 0) {
        KeepAlive(s);
        out = s;
        return ConnectError::None;
    }
    close(s);
    text = std::strerror(error);
    return error == ECANCELED      ? ConnectError::Cancelled
           : error == ETIMEDOUT    ? ConnectError::TimedOut
           : error == ECONNREFUSED ? ConnectError::Refused
                                   : ConnectError::Other;
}

}  // namespace serial::net
