// SPDX-License-Identifier: MIT
// Why COM n could not be opened, and what to do about it, in one line.
#ifndef TOLVO_CLI_OPEN_FAILURE_H
#define TOLVO_CLI_OPEN_FAILURE_H

#include "port_state.h"

#include <ostream>
#include <string>

namespace cli {

struct OpenFailure {
    // For scripts, from the port's state (port_state.h), never from the
    // words: "absent", "taken by a driver" (no node: the board's UART that
    // would be it is another driver's), "held", "not permitted", "no UART", "not a device",
    // "in use" (by a program that cannot be named), "left exclusive" (a
    // pseudo-terminal marked exclusive that nothing holds) or "refused"; of
    // a network port also "tls refused" and "unreachable".
    std::string reason;
    std::string text;  // for a person: the port, the reason and what to do
};

// Called right after the table's open failed. On Linux it tells the port
// list's reasons (held by whom, not permitted and which group, absent); on
// Windows what the failed open said.
OpenFailure WhyNotOpened(int com);

// The reason scripts read, by the port's state (port_state.h).
const char* ReasonOf(serial::posix::PortState state);
// Why the open of COM `com` failed when it is a network port, as the network
// kind told it; false for any other COM number.
bool NetworkOpenFailure(int com, OpenFailure& out);

// The bad lines of the network ports' configuration, told before the open.
void ReportConfiguration(std::ostream& err);
// What a network port's server did not confirm of the line settings, if anything.
void ReportOpened(int com, std::ostream& err);

}  // namespace cli

#endif
