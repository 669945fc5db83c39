// SPDX-License-Identifier: MIT
// Who else has a tty open: on Windows an exclusive open fails while any other
// program has the port open, and our layer refuses it the same way.
#ifndef TOLVO_POSIX_HOLDERS_H
#define TOLVO_POSIX_HOLDERS_H

#include <sys/stat.h>
#include <sys/types.h>

namespace serial::tty {

// True for a Unix 98 pty slave (/dev/pts/N).
bool IsPtySlave(dev_t rdev);

// True when a process other than this one has the character device of
// `node` (the node's stat) open, as far as /proc lets us see (a user sees their own processes, root
// all). For a pty slave, the process that holds the pty's master and that
// process's descendants do not count: they are the far end, as socat is, which
// keeps the slave it makes open, and so does the program it runs.
// A device is its device number; a pty is its number in its devpts instance,
// since every instance (a container's, a test's) numbers its ptys from 0.
// Each descriptor's link is read; only those whose link names a node below
// a /dev (ours, a chroot's) are stat()ed, so a file open on a stalled network
// filesystem cannot stall the look. A name below our own /dev is stat()ed
// once per look for all holders of our mount namespace where no mounts are
// stacked on it (see docs/serial-ports.md for what that leaves unseen).
bool HeldByAnotherProcess(const struct stat& node);

// The same look, telling who: stores up to `max` of the holders' PIDs in
// `out` and returns how many there are. PID 0 stands for a holder among more
// processes than the look follows.
int OtherHolders(const struct stat& node, pid_t* out, int max);

}  // namespace serial::tty

#endif
