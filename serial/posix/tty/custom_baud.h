// SPDX-License-Identifier: MIT
// Baud rates that the termios speed constants cannot express.
#ifndef TOLVO_CUSTOM_BAUD_H
#define TOLVO_CUSTOM_BAUD_H

namespace serial::tty {

// Sets both speeds of fd to an arbitrary rate (termios2/BOTHER), keeping the
// other line settings. Returns 0, or -1 with errno set.
int SetArbitraryBaud(int fd, unsigned baud);

// Both speeds as the kernel holds them (termios2), as numbers.
struct LineSpeeds {
    unsigned input = 0;
    unsigned output = 0;
    // The kernel's input speed bits (CIBAUD) are B0, "as the output", or
    // the output's own standard code: a program that sets a speed with the
    // plain termios calls, which change only the output's bits, then gets it
    // both ways.
    bool inputFollowsOutput = false;
};

// Reads both speeds. Returns 0, or -1 with errno set.
int GetSpeeds(int fd, LineSpeeds* speeds);

}  // namespace serial::tty

#endif
