// SPDX-License-Identifier: MIT
// The connect of "Verbinden" and the module's three actions on a port the
// table holds open: the output frame, the single-bit frame, and the read
// (drain, request, wait, reply). The dialog's buttons and the command line
// do exactly the same through these.
#ifndef TOLVO_MODULE_ACTIONS_H
#define TOLVO_MODULE_ACTIONS_H

#include "Frames.h"

#include <string>

constexpr unsigned kReplyWaitMs = 100;
// The reply read takes at most this many bytes: one less than the receive
// buffer, so that the terminating zero still fits.
constexpr int kMaxReplyBytes = 1023;

// Gives up the port in use (PortNum) and then every port the table still
// holds, and leaves PortNum at -1 (ComInit).
void ReleaseModulePort();

// Opens the port of index `port` (the COM number less one) with the module's
// line settings: 9600 baud, 8 data bits, no parity, one stop bit. Touches
// only that entry of the table and never PortNum, so it may run on another
// thread while nothing else uses the table.
bool OpenModulePort(unsigned int port);

// "Verbinden" on COM `com` (1-128), all of it on the calling thread:
// ReleaseModulePort, OpenModulePort, and PortNum set to the port's index
// when it opened; it stays -1 when not.
bool ConnectModule(int com);

struct OutSent {
    OutFrame frame;
    int written = 0;  // as the table reports it; less than 4 when the write failed or timed out
};

struct InputReply {
    InRequest request;
    int written = 0;
    bool replied = false;  // false: nothing was queued after the wait
    std::string text;      // the reply cut at its first zero byte; may be empty when replied
    bool gone = false;     // ReadInputsWatching only: the port hung up or failed during the wait
};

// Each frame is written whole with one write.
OutSent SendOutByte(unsigned int port, bool letterI, unsigned char value);
OutSent SendOutBit(unsigned int port, int bit);

// Drops what is queued, writes 'I' CR, waits waitMs without polling, then
// takes what is queued in one read of at most kMaxReplyBytes.
InputReply ReadInputs(unsigned int port, unsigned waitMs = kReplyWaitMs);

enum class ReplyEnd { AfterWait, AtCr };

// The same read for the command line, whose callers must learn at once that
// the port went away: the wait reads what comes as it comes and ends when the
// port hangs up or fails (gone), with AtCr also as soon as a CR came; at most
// waitMs either way. Without AtCr the reply is what came in the whole wait
// (its first kMaxReplyBytes), as ReadInputs gives it. A request not written
// whole is not waited for.
InputReply ReadInputsWatching(unsigned int port, unsigned waitMs, ReplyEnd end);

#endif
