// SPDX-License-Identifier: MIT
// The kind of port that is a tty device node: the Win32 calls over termios.
#ifndef TOLVO_TTY_PORT_H
#define TOLVO_TTY_PORT_H

#include "port.h"

namespace serial::tty {

// Takes every COM name the kinds before it left: its device node.
posix::PortKind& Kind();

// The errno with which the device's open() failed in this thread's last
// CreateFileA of a tty, 0 when that call failed before the open or after it
// (or did not fail). Windows says ERROR_ACCESS_DENIED for each kind of "in
// use"; the command line tells EBUSY, a tty marked exclusive, apart.
int LastOpenErrno();

}  // namespace serial::tty

#endif
