// SPDX-License-Identifier: MIT
// The kind of port that is a port of a serial device server, what its open
// tells beyond its Win32 error code, and how another thread cuts it short.
#ifndef TOLVO_NET_PORT_H
#define TOLVO_NET_PORT_H

#include "port.h"
#include "port_state.h"
#include "tcp_socket.h"

#include <string>

namespace serial::net {

struct NetworkPort;

// The COM numbers the configuration names as network ports.
posix::PortKind& Kind();

// Why the last failed open of a network port on this thread failed, e.g.
// "held by another client of HOST:PORT"; any text of the server's in it is
// made safe to show. Empty when the last open did not fail.
std::string LastOpenFailure();
// The state that failure is (NoServer, HeldByNetworkClient, RefusedByServer,
// NoComPortOption, TlsRefused, Unreachable); Free when it did not fail.
posix::PortState LastOpenState();

// What an open says of a TLS server's fatal alert: its name, and which
// client certificate we offered (none, or the file's name).
std::string TlsRefusal(const NetworkPort& port, const char* alert);

// The line settings the server of the last network port opened on this
// thread did not confirm (", "-separated); empty when it confirmed all.
std::string LastUnconfirmedSettings();

// Lets another thread cut short the network port opens made on this thread:
// once `cancel` is signalled (an eventfd or a pipe's reading end readable; on
// Windows an event set), every wait of the open (the name's look-up, the
// connect, TLS, the negotiation) ends at once and the open fails, its socket
// closed. The signal stays the caller's; kNoCancel takes it back. A look-up
// the resolver is still making goes on by itself and ends with the
// resolver's answer.
void SetOpenCancel(CancelSignal cancel);

}  // namespace serial::net

#endif
