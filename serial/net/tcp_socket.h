// SPDX-License-Identifier: MIT
// The socket under a network port, what every platform gives it alike: a TCP
// connection made within a time-out, kept alive, whose peer's going away is
// noticed, never waited for; its bytes sent and received without waiting;
// and the one wait of an open, which another thread can cut short. The port
// itself (net_port.cpp) is written once over these; each platform has its
// own source of them (posix/net/ with BSD sockets and poll, windows/net/
// with Winsock and WSAPoll).
#ifndef TOLVO_TCP_SOCKET_H
#define TOLVO_TCP_SOCKET_H

#include <cstddef>
#include <string>

// The one place the platforms differ here: the types of a socket and of the
// signal that cuts an open short, and poll's record (pollfd, which Winsock
// declares too). A header of their own per platform would hold five lines.
#ifdef _WIN32
#include <winsock2.h>
namespace serial::net {
using Socket = SOCKET;
// An event object (CreateEvent) that is set to cut an open short.
using CancelSignal = void*;
constexpr CancelSignal kNoCancel = nullptr;
}  // namespace serial::net
#else
#include <poll.h>
namespace serial::net {
using Socket = int;
// A descriptor (an eventfd or a pipe's reading end) that is readable to cut an open short.
using CancelSignal = int;
constexpr CancelSignal kNoCancel = -1;
}  // namespace serial::net
#endif

namespace serial::net {

constexpr Socket kNoSocket = static_cast<Socket>(-1);

enum class ConnectResult { Connected, Refused, TimedOut, NoSuchHost, Failed };

// Connects to host:port (numeric port) within timeoutMs, the name's look-up
// included (an address is taken as it stands), all addresses of the name in
// turn; the socket is non-blocking, not inherited, without Nagle's delay,
// with keepalive and a bound on unacknowledged data. `s` is set when
// Connected; `why` says what went wrong otherwise. The look-up and each
// connect are traced (trace.h) for COM `com`.
ConnectResult ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, int com, Socket& s,
                         std::string& why);

// As send and recv that never wait (and never raise SIGPIPE): the count, 0
// from RecvNow when the peer closed, or -1 with errno EAGAIN when it would
// wait, EINTR, or another error when the connection failed.
long SendNow(Socket s, const void* bytes, std::size_t n);
long RecvNow(Socket s, void* bytes, std::size_t n);
void CloseSocket(Socket s);
// The bytes sent and not yet acknowledged by the peer, where the platform
// tells them; 0 where it does not.
unsigned long UnsentBytes(Socket s);

// poll() on one socket, ended early when this thread's open is cut short
// (SetOpenCancel, net_port.h): then -1 with errno ECANCELED, at once and on
// every later call. Every wait of a network port's open goes through here.
int PollOrCancel(pollfd& p, int timeoutMs);
bool OpenCancelled();

}  // namespace serial::net

#endif
