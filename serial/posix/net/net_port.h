// SPDX-License-Identifier: MIT
// The kind of port that is a port of a serial device server, and what its
// open tells beyond its Win32 error code.
#ifndef TOLVO_NET_PORT_H
#define TOLVO_NET_PORT_H

#include "port.h"
#include "port_state.h"

#include <string>

namespace serial::net {

// The COM numbers the configuration names as network ports.
posix::PortKind& Kind();

// Why the last failed open of a network port on this thread failed, e.g.
// "held by another client of HOST:PORT"; any text of the server's in it is
// made safe to show. Empty when the last open did not fail.
std::string LastOpenFailure();
// The state that failure is (NoServer, HeldByNetworkClient, RefusedByServer,
// NoComPortOption, TlsRefused, Unreachable); Free when it did not fail.
posix::PortState LastOpenState();

// The line settings the server of the last network port opened on this
// thread did not confirm (", "-separated); empty when it confirmed all.
std::string LastUnconfirmedSettings();

}  // namespace serial::net

#endif
