// SPDX-License-Identifier: MIT
// What the connect (tcp_connect.cpp, the same on every platform) asks of the
// platform's sockets (posix/net/, windows/net/ tcp_socket.cpp).
#ifndef TOLVO_TCP_PLATFORM_H
#define TOLVO_TCP_PLATFORM_H

#include "deadline.h"
#include "tcp_socket.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif
#include <string>

namespace serial::net {

// Whatever the sockets need before the first (Winsock's start); `why` when it failed.
bool StartSockets(std::string& why);

// getaddrinfo for a host name by the deadline, on a thread of its own that
// may outlive the open (a resolver cannot be interrupted); EAI_AGAIN with
// `late` set when it did not answer in time or the open was cut short.
int LookUpName(const std::string& host, const std::string& port, posix::Deadline deadline, addrinfo*& found,
               bool& late);

enum class ConnectError { None, Refused, TimedOut, Cancelled, Other };

// A non-blocking socket to `a`, not inherited, connected by the deadline,
// kept alive and bounded (tcp_socket.h): None with `s` set; else the
// failure, and for Other its words in `text`.
ConnectError ConnectOne(const addrinfo& a, posix::Deadline deadline, Socket& s, std::string& text);

}  // namespace serial::net

#endif
