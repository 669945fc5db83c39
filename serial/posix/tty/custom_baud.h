// SPDX-License-Identifier: MIT
// Baud rates that the termios speed constants cannot express.
#ifndef TOLVO_CUSTOM_BAUD_H
#define TOLVO_CUSTOM_BAUD_H

namespace serial::tty {

// Sets both speeds of fd to an arbitrary rate (termios2/BOTHER), keeping the
// other line settings. Returns 0, or -1 with errno set.
int SetArbitraryBaud(int fd, unsigned baud);

// Reads the output speed as a number (termios2). Returns 0, or -1 with errno set.
int GetBaud(int fd, unsigned* baud);

}  // namespace serial::tty

#endif
