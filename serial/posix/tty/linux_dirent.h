// SPDX-License-Identifier: MIT
// The record getdents64 fills in: directories read without the allocation
// that opendir makes.
#ifndef TOLVO_POSIX_LINUX_DIRENT_H
#define TOLVO_POSIX_LINUX_DIRENT_H

namespace serial::tty {

struct LinuxDirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

}  // namespace serial::tty

#endif
