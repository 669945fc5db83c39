/* SPDX-License-Identifier: MIT */
/* The floor of "start to first frame written": a C program that opens the
   port's node and writes one 4-byte frame, and does nothing else. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    return write(fd, "O@@\r", 4) == 4 ? 0 : 1;
}
