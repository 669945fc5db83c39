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

// In-process seam for tests: the settings check judges a pty's frame as a
// line's. A pty reports 8N1 whatever it is asked, so that 7E1 on it is
// then refused as a driver that did not take it, with real ttys.
void JudgePtyFrameForTests(bool asLine);

}  // namespace serial::tty

#endif
