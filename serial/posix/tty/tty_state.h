// SPDX-License-Identifier: MIT
// A tty's state (port_state.h) from what was observed of its node and of an
// open of it that failed: a pure function, so that the open, the port list
// and the command line decide alike, each from what it looked at.
#ifndef TOLVO_TTY_STATE_H
#define TOLVO_TTY_STATE_H

#include "lock_file.h"
#include "port_state.h"
#include "sysfs_tty.h"
#include "win32_serial.h"

namespace serial::tty {

// An open of the port that failed: its Win32 error and the errno of its open().
struct FailedOpen {
    bool failed = false;
    DWORD error = ERROR_SUCCESS;
    int openErrno = 0;
};

// What was seen. Whatever was not looked at keeps the value that decides
// nothing (present, permitted, no holder, no lock): the open does not look
// at /proc/locks or the permissions, whose refusal its own open() tells.
struct NodeObservation {
    bool mapped = true;            // the COM number has a node in the table
    bool present = true;           // stat found the node
    bool takenByDriver = false;    // no node, and the UART it would be is another driver's
    bool characterDevice = true;
    bool noUart = false;
    TtyNodeKind kind = TtyNodeKind::Port;  // what the kernel's lists of drivers say of the character device
    bool console = false;
    bool permitted = true;         // the user may read and write it
    int holders = 0;               // other processes that have it open
    int fileLockHolder = 0;        // the PID of a flock or POSIX lock's holder, -1 one that cannot be named
    LockState lockFile = LockState::Free;
    bool pty = false;              // a pseudo-terminal's slave
    FailedOpen open;               // if one did fail
};

posix::PortState StateOf(const NodeObservation& seen);

// What an open does with the state seen before it touches the line: the
// Win32 error it refuses with, or ERROR_SUCCESS to go on to open(), whose
// errno then tells (a node not there, or not permitted). A shared
// open (not exclusive) is not kept out by holders, as on Windows.
DWORD RefusalOf(posix::PortState state, bool exclusive);

}  // namespace serial::tty

#endif
