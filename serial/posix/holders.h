// SPDX-License-Identifier: MIT
// Who else has a tty open: on Windows an exclusive open fails while any other
// program has the port open, and our layer refuses it the same way.
#ifndef TOLVO_POSIX_HOLDERS_H
#define TOLVO_POSIX_HOLDERS_H

#include <sys/types.h>

namespace posix_serial {

// True when a process other than this one has the character device `rdev`
// open, as far as /proc lets us see (a user sees their own processes, root
// all). For a pty slave, the process that holds the pty's master and that
// process's descendants do not count: they are the far end, as socat is, which
// keeps the slave it makes open, and so does the program it runs.
bool HeldByAnotherProcess(dev_t rdev);

// The same look, telling who: stores up to `max` of the holders' PIDs in
// `out` and returns how many there are. PID 0 stands for a holder among more
// processes than the look follows.
int OtherHolders(dev_t rdev, pid_t* out, int max);

}  // namespace posix_serial

#endif
