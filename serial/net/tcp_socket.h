// SPDX-License-Identifier: MIT
// The socket under a network port: a TCP connection made within a time-out,
// kept alive, whose peer's going away is noticed, never waited for.
#ifndef TOLVO_TCP_SOCKET_H
#define TOLVO_TCP_SOCKET_H

#include <poll.h>
#include <string>

namespace serial::net {

enum class ConnectResult { Connected, Refused, TimedOut, NoSuchHost, Failed };

// Connects to host:port (numeric port) within timeoutMs, the name's look-up
// included (an address is taken as it stands), all addresses of the name in
// turn; the socket is non-blocking, close-on-exec, without Nagle's
// delay, with keepalive and a bound on unacknowledged data. `fd` is set when
// Connected; `why` says what went wrong otherwise. The look-up and each
// connect are traced (trace.h) for COM `com`.
ConnectResult ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, int com, int& fd,
                         std::string& why);

// poll() on one descriptor, ended early when this thread's open is cut short
// (SetOpenCancel, net_port.h): then -1 with errno ECANCELED, at once and on
// every later call. Every wait of a network port's open goes through here.
int PollOrCancel(pollfd& p, int timeoutMs);
bool OpenCancelled();

}  // namespace serial::net

#endif
