// SPDX-License-Identifier: MIT
// What the holder look reads in /proc, parsed from the bytes as read. Other
// users choose much of it (a process's comm, the paths it opens), so each
// parser reads only within the bytes given and trusts none of them.
#ifndef TOLVO_POSIX_PROC_TEXT_H
#define TOLVO_POSIX_PROC_TEXT_H

#include <cstddef>

namespace serial::tty {

// The parent PID in /proc/PID/stat ("pid (comm) state ppid ..."; comm may
// hold spaces and parentheses, so the last ')' ends it); 0 if none.
long ParentFromStat(const char* text, std::size_t len);

// The pty index in a pty master's /proc/PID/fdinfo/FD ("tty-index: 3"); -1 if none.
long TtyIndexFromFdinfo(const char* text, std::size_t len);

// Whether a descriptor's link text (from readlink of /proc/PID/fd/FD) may
// name a node below a /dev, ours or a chroot's (/srv/x/dev/ttyUSB0).
// "socket:[…]", "pipe:[…]", "anon_inode:…" are files of the kernel's own
// mounts, which no path reaches, so never a terminal.
bool LinkBelowADev(const char* text, std::size_t len);

// Whether the text names a node of our own /dev as it is now, so that a
// holder in our mount namespace has that very node open (where no mounts are
// stacked on the way): not one of a chroot, nor " (deleted)", which is the
// name the node had, not one that leads to it.
bool LinkNamesOurDev(const char* text, std::size_t len);

}  // namespace serial::tty

#endif
