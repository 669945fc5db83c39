// SPDX-License-Identifier: MIT
// The reasons as tolvo_serial_ports gives them, told after the fact: the open
// itself says no more than Windows would (in use, or no such port).
#include "open_failure.h"

#include "device_names.h"
#include "port_report.h"
#include "port_resolver.h"
#include "safe_text.h"
#include "tty_port.h"
#include "win32_serial.h"

#include <climits>

namespace cli {

namespace {

using serial::posix::PortState;

// A tty's state in one line for a person: the port, the reason and what to do.
std::string TtyText(PortState state, const std::string& where, const std::string& seen, const std::string& tty) {
    switch (state) {
        case PortState::Absent:
            return where + ": absent, no such device; is the adapter plugged in? "
                           "tolvo_serial_ports lists the COM numbers that have a device";
        case PortState::TakenByDriver:
            return where + ": " + seen + "; how to free it: \"Raspberry Pi UARTs\" in "
                   "/usr/share/doc/tolvo-serial-sample/serial-ports.md.gz";
        case PortState::NoUart: return where + ": no UART; the kernel has no port behind the node";
        // No program holds it: the kernel writes to it, and a login prompt
        // is started on it.
        case PortState::Console:
            return where + ": " + seen + "; to free it, take console=" + tty +
                   " off the kernel command line (cmdline.txt on a Raspberry Pi) and reboot, and stop its login "
                   "prompt (systemctl disable --now serial-getty@" + tty + ".service)";
        case PortState::HeldByProcesses:
        case PortState::HeldByFileLock:
        case PortState::HeldByLockFile:
            return where + ": " + seen + "; end that program, or wait until it has let the port go";
        case PortState::NotPermitted:
        case PortState::NotADevice:
        case PortState::NotASerialDevice:
        case PortState::NotAPort: return where + ": " + seen;
        // A user sees no other user's descriptors, and root, who sees them
        // all, never meets the mark: whether a hidden holder has the port or
        // a killed one left the mark cannot be told here. Both are said, with
        // the look that tells them apart (the port list as root names every
        // holder), since the cure of the one, an open as root, would barge in
        // on the other.
        case PortState::LeftExclusive:
            return where +
                   ": marked exclusive (TIOCEXCL) with no holder that can be seen: either a program that "
                   "cannot be seen from here (root's or another user's) has it open, or one that had it ended "
                   "without clearing the mark (killed, say), which a pseudo-terminal keeps while the program at "
                   "its other end (socat, say) runs; tolvo_serial_ports run as root tells which: if it names a "
                   "holder, end it or wait; if it names none, the mark is left over and the program at the "
                   "other end keeps it: restart that program, or run this once as root: its close clears the mark";
        case PortState::InUse:
            return where + ": in use by a program that cannot be named from here; end it and try again";
        default: return where + ": the device refused the open or the line settings (9600 baud, 8N1)";
    }
}

}  // namespace

OpenFailure WhyNotOpened(int com) {
    OpenFailure network;
    if (NetworkOpenFailure(com, network)) return network;
    // Asked first: nothing after may change the last error.
    serial::tty::FailedOpen open;
    open.failed = true;
    open.error = GetLastError();
    open.openErrno = serial::tty::LastOpenErrno();
    const std::string name = "\\\\.\\COM" + std::to_string(com);
    char path[PATH_MAX];
    if (serial::tty::DevicePathFor(name.c_str(), path, sizeof path) != serial::tty::NameResult::Mapped)
        return {ReasonOf(PortState::NoSuchPort), "COM " + std::to_string(com) + " has no device node in the table"};
    const std::string node = path;
    // Made safe to show by the port list (it names other users' programs and lock files).
    const portlist::NodeState state = portlist::NodeStateOf(node, open);
    const std::string tty = portlist::KernelNameOf(node);
    return {ReasonOf(state.state),
            TtyText(state.state, "COM " + std::to_string(com) + " (" + node + ")", state.text, tty)};
}

}  // namespace cli
