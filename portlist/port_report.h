// SPDX-License-Identifier: MIT
// The port list: which COM number of the dialog's table is which device on
// this machine, and whether "Verbinden" can have it now.
#ifndef TOLVO_PORT_REPORT_H
#define TOLVO_PORT_REPORT_H

#include "tty_state.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace portlist {

// Every text from outside in an entry (names, paths, what a device says of
// itself) has been made safe to show by text::SafeText already.
struct PortEntry {
    int com = 0;        // 0 for a board's UART taken by another driver whose COM number cannot be told
    std::string node;   // the device node the COM number opens; empty without a COM number
    std::string what;   // driver, USB IDs and product, or the pty behind a link
    std::string state;  // free, held (by whom), not permitted (and what to do), no UART, not a (serial)
                        // device, or absent with the UART another driver was given (taken_uarts.h)
    std::string alias;  // the links /dev/serial0, /dev/serial1 that lead to the node, if any
};

// The name the list gives a process, shown safely: the last part of argv[0]
// from its /proc/PID/cmdline (whole if it holds a space: a name the program
// gave itself), else of the link text of /proc/PID/exe, else the first line of
// /proc/PID/comm. Empty if none says anything.
std::string ProgramNameFrom(std::string_view cmdline, std::string_view exeLink, std::string_view comm);

// "USB 0403:6001 FT232R USB UART", from the contents of a USB device's
// idVendor, idProduct and product attributes (the first line of each).
std::string UsbWhat(std::string_view idVendor, std::string_view idProduct, std::string_view product);

// What the device behind `node` is, from sysfs under `sysfsRoot`.
std::string DescribeDevice(const std::string& sysfsRoot, const std::string& node);

// Every COM number configured as a network port (its URL and mode; it is not
// connected to) and every other COM number of the table whose node exists, and whether "Verbinden"
// could have it, told from /proc, the lock file, the node's permissions and
// sysfs (as the layer reads it; `sysfsRoot` for what each device is), with
// the links serial0 and serial1 of the layer's /dev that lead to each node
// (Raspberry Pi OS's names for the board's primary and other UART); and each
// UART that another driver was given (taken_uarts.h) at the COM number its
// tty would have had, or at the end without one. It opens
// no device and writes or removes nothing: opening a serial port raises DTR
// and RTS, which resets many boards.
std::vector<PortEntry> ListPorts(const std::string& sysfsRoot);

// One device node's state, and the list's words for it.
struct NodeState {
    serial::posix::PortState state;
    std::string text;  // empty for the states only a failed open tells (in use, left exclusive, refused)
};

// The state of one device node as ListPorts sees it, with `open`, an open
// of it that failed, weighed after all the list sees. It opens nothing.
NodeState NodeStateOf(const std::string& node, const serial::tty::FailedOpen& open = {});

// The state column for one device node, as ListPorts tells it: free, held
// (by whom), not permitted (and what to do), no UART, "not a device" (a file,
// FIFO or directory) or "not a serial device: ..." (a character device of a
// driver that is not a tty's, or a tty that is no port, as /dev/tty); "absent"
// when there is no node. It opens nothing.
std::string StateOfNode(const std::string& node);

// The kernel's name of the tty at `node` ("ttyS1", as console= names it),
// from sysfs as the layer reads it, shown safely; the node's own last part
// when sysfs does not tell (a link's name, say).
std::string KernelNameOf(const std::string& node);

void PrintPorts(std::ostream& out, const std::vector<PortEntry>& ports);

// The bad lines of the network ports' files, each with its file and line number.
void PrintNetworkProblems(std::ostream& out);

}  // namespace portlist

#endif
