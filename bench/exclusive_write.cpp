// SPDX-License-Identifier: MIT
// A second floor of "start to first frame written": what an exclusive open
// must do at the least before it writes, here as bare as it goes: the look
// for other holders in /proc (the layer's own), then open, flock and one
// 4-byte write. Against it the rest of tolvo_serial_io's start shows.
#include "holders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct stat st;
    if (stat(argv[1], &st) != 0 || serial::tty::HeldByAnotherProcess(st)) return 1;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
    return write(fd, "O@@\r", 4) == 4 ? 0 : 1;
}
