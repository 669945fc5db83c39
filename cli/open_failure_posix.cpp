// SPDX-License-Identifier: MIT
// The reasons as tolvo_serial_ports gives them, told after the fact: the open
// itself says no more than Windows would (in use, or no such port).
#include "open_failure.h"

#include "device_names.h"
#include "holders.h"
#include "net_port.h"
#include "network_config.h"
#include "port_kinds.h"
#include "port_report.h"
#include "port_resolver.h"
#include "safe_text.h"
#include "win32_serial.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>

namespace cli {

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

OpenFailure WhyNotOpened(int com) {
    if (const posix_serial::NetworkPortRef network = posix_serial::NetworkPortOf(com)) {
        // Asked first: nothing after may change the last error.
        const DWORD error = GetLastError();
        const std::string why = netports::LastOpenFailure();
        const char* reason = error == ERROR_FILE_NOT_FOUND               ? "absent"
                             : StartsWith(why, "held by another client") ? "held"
                             : why.find(": the TLS server refused us") != std::string::npos ? "tls refused"
                             : error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_PARAMETER ? "refused"
                                                                         : "unreachable";
        return {reason, "COM " + std::to_string(com) + " (" + portlist::SafeText(network->url) + "): " + why};
    }
    const std::string name = "\\\\.\\COM" + std::to_string(com);
    char path[PATH_MAX];
    if (posix_serial::DevicePathFor(name.c_str(), path, sizeof path) != posix_serial::NameResult::Mapped)
        return {"absent", "COM " + std::to_string(com) + " has no device node in the table"};
    const std::string node = path;
    const std::string where = "COM " + std::to_string(com) + " (" + node + ")";
    // Made safe to show by the port list (it names other users' programs and lock files).
    const std::string state = portlist::StateOfNode(node);
    if (state == "absent")
        return {"absent", where + ": absent, no such device; is the adapter plugged in? "
                                  "tolvo_serial_ports lists the COM numbers that have a device"};
    if (state == "no UART") return {"no UART", where + ": no UART; the kernel has no port behind the node"};
    if (StartsWith(state, "held"))
        return {"held", where + ": " + state + "; end that program, or wait until it has let the port go"};
    if (StartsWith(state, "not permitted")) return {"not permitted", where + ": " + state};
    if (state == "not a device" || StartsWith(state, "not a serial device"))
        return {"not a device", where + ": " + state};
    // Free as far as one can see without opening it: the open or the line
    // settings failed on the device itself, or a holder let go just now.
    const DWORD error = GetLastError();
    // A tty marked exclusive (TIOCEXCL) refuses every open but root's with
    // EBUSY. A real device loses the mark with its last close, so a holder
    // is there that cannot be seen from here. A pseudo-terminal keeps it as
    // long as its master is open: a program ended by a signal it could not
    // catch (SIGKILL) leaves it on, with nothing holding the port. But a
    // user sees no other user's descriptors, and root, who sees them all,
    // never meets the mark: which of the two it is cannot be told here.
    // Both are said, with the look that tells them apart (the port list as
    // root names every holder), since the cure of the one, an open as root,
    // would barge in on the other.
    struct stat st;
    if (error == ERROR_ACCESS_DENIED && tty_port::LastOpenErrno() == EBUSY && stat(node.c_str(), &st) == 0 &&
        posix_serial::IsPtySlave(st.st_rdev))
        return {"left exclusive",
                where + ": marked exclusive (TIOCEXCL) with no holder that can be seen: either a program that "
                        "cannot be seen from here (root's or another user's) has it open, or one that had it ended "
                        "without clearing the mark (killed, say), which a pseudo-terminal keeps while the program at "
                        "its other end (socat, say) runs; tolvo_serial_ports run as root tells which: if it names a "
                        "holder, end it or wait; if it names none, the mark is left over and the program at the "
                        "other end keeps it: restart that program, or run this once as root: its close clears the mark"};
    if (error == ERROR_ACCESS_DENIED)
        return {"in use", where + ": in use by a program that cannot be named from here; end it and try again"};
    return {"refused", where + ": the device refused the open or the line settings (9600 baud, 8N1)"};
}

void ReportConfiguration(std::ostream& err) { portlist::PrintNetworkProblems(err); }

void ReportOpened(int com, std::ostream& err) {
    const posix_serial::NetworkPortRef network = posix_serial::NetworkPortOf(com);
    if (!network) return;
    const std::string unconfirmed = netports::LastUnconfirmedSettings();
    if (!unconfirmed.empty())
        err << "tolvo_serial_io: COM " << com << ": " << portlist::SafeText(netports::HostAndPort(*network))
            << " did not confirm: " << unconfirmed << " (kept as the server has them)\n";
}

}  // namespace cli
