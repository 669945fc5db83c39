// SPDX-License-Identifier: MIT
// What tolvo_serial_io tells of a network port, the same on every platform:
// the configuration's bad lines, why its open failed, what its server did
// not confirm.
#include "open_failure.h"

#include "net_port.h"
#include "network_config.h"
#include "port_resolver.h"
#include "safe_text.h"

namespace cli {

using serial::posix::PortState;

// The reason scripts read (JSON's "reason"), by state; the words stay as they
// were when they were told from the text, so that scripts keep working.
const char* ReasonOf(PortState state) {
    switch (state) {
        case PortState::Free: return "free";
        case PortState::NoSuchPort:
        case PortState::Absent:
        case PortState::NoServer: return "absent";
        case PortState::TakenByDriver: return "taken by a driver";
        case PortState::NotADevice:
        case PortState::NotASerialDevice:
        case PortState::NotAPort: return "not a device";
        case PortState::NoUart: return "no UART";
        case PortState::Console:
        case PortState::HeldByProcesses:
        case PortState::HeldByFileLock:
        case PortState::HeldByLockFile:
        case PortState::HeldByNetworkClient: return "held";
        case PortState::NotPermitted: return "not permitted";
        case PortState::LeftExclusive: return "left exclusive";
        case PortState::InUse: return "in use";
        case PortState::Refused:
        case PortState::RefusedByServer: return "refused";
        case PortState::TlsRefused: return "tls refused";
        // A server without the COM port option was told as unreachable, and still is.
        case PortState::NoComPortOption:
        case PortState::Unreachable: return "unreachable";
    }
    return "refused";
}

bool NetworkOpenFailure(int com, OpenFailure& out) {
    const serial::posix::NetworkPortRef network = serial::posix::NetworkPortOf(com);
    if (!network) return false;
    out = {ReasonOf(serial::net::LastOpenState()),
           "COM " + std::to_string(com) + " (" + text::SafeText(network->url) + "): " + serial::net::LastOpenFailure()};
    return true;
}

void ReportConfiguration(std::ostream& err) { serial::posix::PrintNetworkProblems(err); }

void ReportOpened(int com, std::ostream& err) {
    const serial::posix::NetworkPortRef network = serial::posix::NetworkPortOf(com);
    if (!network) return;
    const std::string unconfirmed = serial::net::LastUnconfirmedSettings();
    if (!unconfirmed.empty())
        err << "tolvo_serial_io: COM " << com << ": " << text::SafeText(serial::net::HostAndPort(*network))
            << " did not confirm: " << unconfirmed << " (kept as the server has them)\n";
}

}  // namespace cli
