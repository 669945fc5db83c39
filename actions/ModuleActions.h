// SPDX-License-Identifier: MIT
// The module's three actions on a port the table holds open: the output
// frame, the single-bit frame, and the read (drain, request, wait, reply).
// The dialog's buttons and the command line do exactly the same through these.
#ifndef TOLVO_MODULE_ACTIONS_H
#define TOLVO_MODULE_ACTIONS_H

#include "Frames.h"

#include <string>

constexpr unsigned kReplyWaitMs = 100;
// The reply read takes at most this many bytes: one less than the receive
// buffer, so that the terminating zero still fits.
constexpr int kMaxReplyBytes = 1023;

struct OutSent {
    OutFrame frame;
    int written = 0;  // as the table reports it; less than 4 when the write failed or timed out
};

struct InputReply {
    InRequest request;
    int written = 0;
    bool replied = false;  // false: nothing was queued after the wait
    std::string text;      // the reply cut at its first zero byte; may be empty when replied
};

// Each frame is written whole with one write.
OutSent SendOutByte(unsigned int port, bool letterI, unsigned char value);
OutSent SendOutBit(unsigned int port, int bit);

// Drops what is queued, writes 'I' CR, waits waitMs without polling, then
// takes what is queued in one read of at most kMaxReplyBytes.
InputReply ReadInputs(unsigned int port, unsigned waitMs = kReplyWaitMs);

#endif
