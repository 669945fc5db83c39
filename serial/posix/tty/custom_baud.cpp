// SPDX-License-Identifier: MIT
// Kept apart from the termios code: <asm/termbits.h> clashes with <termios.h>.
#include "custom_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace serial::tty {

int SetArbitraryBaud(int fd, unsigned baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t);
}

int GetBaud(int fd, unsigned* baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    *baud = t.c_ospeed;
    return 0;
}

}  // namespace serial::tty
