// SPDX-License-Identifier: MIT
// What a network port's open tells beyond its Win32 error code.
#ifndef TOLVO_NET_PORT_H
#define TOLVO_NET_PORT_H

#include <string>

namespace netports {

// Why the last failed open of a network port on this thread failed, e.g.
// "held by another client of HOST:PORT"; any text of the server's in it is
// made safe to show. Empty when the last open did not fail.
std::string LastOpenFailure();

// The line settings the server of the last network port opened on this
// thread did not confirm (", "-separated); empty when it confirmed all.
std::string LastUnconfirmedSettings();

}  // namespace netports

#endif
