// SPDX-License-Identifier: MIT
// Kept apart from the termios code: <asm/termbits.h> clashes with <termios.h>.
#include "custom_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace serial::tty {

int SetArbitraryBaud(int fd, unsigned baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    // The input's bits are left B0: the kernel then gives the input the
    // output's rate. BOTHER there too would outlive us: the plain termios
    // calls of the next program (and our own at a standard rate) change only
    // the output's bits, and its input would stay at this rate.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t);
}

int GetSpeeds(int fd, LineSpeeds* speeds) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    speeds->input = t.c_ispeed;
    speeds->output = t.c_ospeed;
    const tcflag_t inputBits = (t.c_cflag >> IBSHIFT) & CBAUD;
    // BOTHER is no code for a rate: the input keeps its own number.
    speeds->inputFollowsOutput = inputBits == B0 || (inputBits != BOTHER && inputBits == (t.c_cflag & CBAUD));
    return 0;
}

static_assert(sizeof(struct termios2) <= sizeof(SavedLine::raw), "SavedLine holds no termios2");

int SaveLine(int fd, SavedLine* saved) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    std::memcpy(saved->raw, &t, sizeof t);
    return 0;
}

int RestoreLine(int fd, const SavedLine& saved) {
    struct termios2 t;
    std::memcpy(&t, saved.raw, sizeof t);
    return ioctl(fd, TCSETS2, &t);
}

}  // namespace serial::tty
