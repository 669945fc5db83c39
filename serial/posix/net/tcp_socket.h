// SPDX-License-Identifier: MIT
// The socket under a network port: a TCP connection made within a time-out,
// kept alive, whose peer's going away is noticed, never waited for.
#ifndef TOLVO_TCP_SOCKET_H
#define TOLVO_TCP_SOCKET_H

#include <string>

namespace serial::net {

enum class ConnectResult { Connected, Refused, TimedOut, NoSuchHost, Failed };

// Connects to host:port (numeric port) within timeoutMs, the name's look-up
// included (an address is taken as it stands), all addresses of the name in
// turn; the socket is non-blocking, close-on-exec, without Nagle's
// delay, with keepalive and a bound on unacknowledged data. `fd` is set when
// Connected; `why` says what went wrong otherwise.
ConnectResult ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, int& fd, std::string& why);

}  // namespace serial::net

#endif
