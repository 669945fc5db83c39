// SPDX-License-Identifier: MIT
// The network port's socket on Windows: Winsock, with the same bounded waits
// as on Linux (posix/net/tcp_socket.cpp).
#include "tcp_socket.h"

#include "deadline.h"
#include "net_port.h"
#include "tcp_platform.h"

#include <cerrno>
#include <cstdint>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

namespace serial::net {

namespace {

// The event that cuts short this thread's open; null: none.
thread_local HANDLE gCancel = nullptr;

// How long one wait looks away from the cancel: WSAPoll and select cannot
// wait for an event, so a cancelled open ends within this.
constexpr int kCancelSliceMs = 20;

// Winsock's error as the port reads errno on every platform.
int ErrnoOf(int wsa) {
    switch (wsa) {
        case WSAEWOULDBLOCK: return EAGAIN;
        case WSAEINTR: return EINTR;
        default: return ECONNRESET;
    }
}

}  // namespace

void SetOpenCancel(CancelSignal cancel) { gCancel = static_cast<HANDLE>(cancel); }

bool OpenCancelled() { return gCancel && WaitForSingleObject(gCancel, 0) == WAIT_OBJECT_0; }

int PollOrCancel(pollfd& p, int timeoutMs) {
    if (!gCancel) return WSAPoll(&p, 1, timeoutMs);
    const posix::Deadline deadline = timeoutMs < 0 ? posix::Deadline::Never() : posix::Deadline::In(timeoutMs);
    for (;;) {
        if (OpenCancelled()) {
            errno = ECANCELED;
            return -1;
        }
        const int left = deadline.PollMs();
        const int slice = left < 0 || left > kCancelSliceMs ? kCancelSliceMs : left;
        const int r = WSAPoll(&p, 1, slice);
        if (r != 0 || left == 0 || slice == left) return r;
    }
}

long SendNow(Socket s, const void* bytes, std::size_t n) {
    const int k = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
    const int w = send(s, static_cast<const char*>(bytes), k, 0);
    if (w == SOCKET_ERROR) {
        errno = ErrnoOf(WSAGetLastError());
        return -1;
    }
    return w;
}

long RecvNow(Socket s, void* bytes, std::size_t n) {
    const int k = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
    const int r = recv(s, static_cast<char*>(bytes), k, 0);
    if (r == SOCKET_ERROR) {
        errno = ErrnoOf(WSAGetLastError());
        return -1;
    }
    return r;
}

void CloseSocket(Socket s) { closesocket(s); }

// Winsock tells no count of the bytes not yet acknowledged (Linux's SIOCOUTQ).
unsigned long UnsentBytes(Socket) { return 0; }

namespace {

// A dead peer is noticed after 5 s of silence and probes 2 s apart; data not
// acknowledged for 10 s fails the connection, as on Linux. Windows sends
// its own count of probes where it does not take ours (before Windows 10).
void KeepAlive(SOCKET s) {
    const BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    tcp_keepalive k{1, 5000, 2000};
    DWORD got = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &got, nullptr, nullptr);
    const DWORD count = 3;
    setsockopt(s, IPPROTO_TCP, 16 /* TCP_KEEPCNT */, reinterpret_cast<const char*>(&count), sizeof count);
    const DWORD maxRetransmitS = 10;
    setsockopt(s, IPPROTO_TCP, 5 /* TCP_MAXRT */, reinterpret_cast<const char*>(&maxRetransmitS),
               sizeof maxRetransmitS);
}

// A name's look-up on a thread of its own, which may outlive the open that
// asked: getaddrinfo cannot be interrupted, so one the resolver does not
// answer in time is left to itself, and frees what it found.
struct Lookup {
    std::string host, port;
    HANDLE answered = nullptr;  // set once found/gai hold the answer
    LONG holders = 2;           // the thread and the open
    int gai = 0;
    addrinfo* found = nullptr;
};

void Release(Lookup* l) {
    if (InterlockedDecrement(&l->holders) != 0) return;
    if (l->found) freeaddrinfo(l->found);
    CloseHandle(l->answered);
    delete l;
}

DWORD WINAPI LookUpThread(void* arg) {
    auto* l = static_cast<Lookup*>(arg);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    l->gai = getaddrinfo(l->host.c_str(), l->port.c_str(), &hints, &l->found);
    SetEvent(l->answered);
    Release(l);
    return 0;
}

}  // namespace

// getaddrinfo for a host name by the deadline; `late` when the resolver did
// not answer in time or the open was cut short.
int LookUpName(const std::string& host, const std::string& port, posix::Deadline deadline, addrinfo*& found,
               bool& late) {
    late = false;
    auto* l = new Lookup{host, port, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = l->answered ? CreateThread(nullptr, 64 * 1024, LookUpThread, l, 0, nullptr) : nullptr;
    if (!thread) {
        // No thread to be had: the look-up is made here, as long as it takes.
        if (l->answered) CloseHandle(l->answered);
        delete l;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        return getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    }
    CloseHandle(thread);
    HANDLE waits[2] = {l->answered, gCancel};
    const int left = deadline.PollMs();
    const DWORD r = WaitForMultipleObjects(gCancel ? 2 : 1, waits, FALSE, left < 0 ? INFINITE : DWORD(left));
    if (r != WAIT_OBJECT_0) {
        late = true;
        Release(l);
        return EAI_AGAIN;
    }
    const int gai = l->gai;
    found = l->found;
    l->found = nullptr;  // the caller's now
    Release(l);
    return gai;
}

namespace {

std::string SocketError(int wsa) { return "Windows socket error " + std::to_string(wsa); }

// Waits for a connect in progress by the deadline: select, which tells a
// failed connect in its exception set (WSAPoll of older Windows never does).
// 0 when connected, else the socket error, WSAETIMEDOUT, or WSAECANCELLED.
int AwaitConnect(SOCKET s, posix::Deadline deadline) {
    for (;;) {
        if (OpenCancelled()) return WSAECANCELLED;
        const int left = deadline.PollMs();
        if (left == 0) return WSAETIMEDOUT;
        const int slice = gCancel && (left < 0 || left > kCancelSliceMs) ? kCancelSliceMs : left;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{slice / 1000, (slice % 1000) * 1000};
        const int r = select(0, nullptr, &writable, &failed, slice < 0 ? nullptr : &tv);
        if (r == SOCKET_ERROR) return WSAGetLastError();
        if (r == 0) continue;
        int error = 0;
        int len = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
            return WSAGetLastError();
        if (error != 0) return error;
        if (FD_ISSET(s, &failed)) return WSAECONNREFUSED;
        return 0;
    }
}

}  // namespace

bool StartSockets(std::string& why) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) why = "Winsock could not be started";
    return started;
}

ConnectError ConnectOne(const addrinfo& a, posix::Deadline deadline, Socket& out, std::string& text) {
    const SOCKET s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (s == INVALID_SOCKET) {
        text = SocketError(WSAGetLastError());
        return ConnectError::Other;
    }
    // Not inherited by a program this one starts, and never blocking.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int error = 0;
    if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) error = AwaitConnect(s, deadline);
    }
    if (error == 0) {
        KeepAlive(s);
        out = s;
        return ConnectError::None;
    }
    closesocket(s);
    text = error == WSAECONNREFUSED ? "connection refused" : SocketError(error);
    return error == WSAECANCELLED      ? ConnectError::Cancelled
           : error == WSAETIMEDOUT     ? ConnectError::TimedOut
           : error == WSAECONNREFUSED  ? ConnectError::Refused
                                       : ConnectError::Other;
}

}  // namespace serial::net
