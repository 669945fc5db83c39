// SPDX-License-Identifier: MIT
// Why a port can or cannot be had, one account for every kind of port and
// every part that tells it: the open decides by it, and the port list and
// the command line render it to words only at their edges (the words stay
// theirs, the state is the layer's). Each kind computes it once from what
// it observed: tty/tty_state.h from a node, net/net_port.h from an open.
#ifndef TOLVO_PORT_STATE_H
#define TOLVO_PORT_STATE_H

namespace serial::posix {

enum class PortState {
    Free,
    // A tty's node, seen without opening it:
    NoSuchPort,        // the COM number has no node in the table
    Absent,            // no node
    TakenByDriver,     // no node: another driver has the board's UART (a serdev device, Bluetooth say)
    NotADevice,        // a file, FIFO or directory
    NotASerialDevice,  // a character device of a driver that is not a tty's
    NotAPort,          // a tty that is no serial port: /dev/tty, /dev/console, a virtual console
    NoUart,            // a serial node with no port behind it (sysfs found no UART, or the driver has none)
    Console,           // the kernel's console: in use, open or not
    NotPermitted,      // the user may not read and write it (which group to join is the list's to tell)
    HeldByProcesses,   // other processes have it open
    HeldByFileLock,    // a flock or POSIX lock on it (picocom, pyserial's exclusive open)
    HeldByLockFile,    // a lock file names another live process, or none it can read
    // A tty's open that failed with none of the above seen:
    LeftExclusive,  // EBUSY on a pseudo-terminal marked TIOCEXCL that nothing holds
    InUse,          // refused as in use by a holder that cannot be seen
    Refused,        // the device refused the open or the line settings
    // A network port's open:
    NoServer,             // no such host, or no server on its port
    HeldByNetworkClient,  // the server closed on us: it serves another client
    RefusedByServer,      // it refused us or a line setting (the why is in its message)
    NoComPortOption,      // it refused RFC 2217's COM port option
    TlsRefused,           // a TLS server refused us with a fatal alert
    Unreachable,          // no connection, no answer, or gone during the open
};

}  // namespace serial::posix

#endif
