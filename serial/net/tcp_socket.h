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

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif
#include <cstddef>
#include <string>

namespace serial::net {

#ifdef _WIN32
using Socket = SOCKET;
// An event object (CreateEvent) that is set to cut an open short.
using CancelSignal = void*;
constexpr CancelSignal kNoCancel = nullptr;
#else
using Socket = int;
// A descriptor (an eventfd or a pipe's reading end) that is readable to cut an open short.
using CancelSignal = int;
constexpr CancelSignal kNoCancel = -1;
#endif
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
