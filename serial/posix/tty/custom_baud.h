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

// The whole line as the kernel holds it (its termios2, speeds as numbers
// included), kept to be put back as it was. The kernel's struct cannot be
// named here: <asm/termbits.h> clashes with <termios.h>.
struct SavedLine {
    alignas(8) unsigned char raw[64];
};

// Keeps fd's line in SAVED, or puts it back. Return 0, or -1 with errno set.
int SaveLine(int fd, SavedLine* saved);
int RestoreLine(int fd, const SavedLine& saved);

}  // namespace serial::tty

#endif
