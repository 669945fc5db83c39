// SPDX-License-Identifier: MIT
#include "ModuleActions.h"

#include "ComTools.h"
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr int kBaud = 9600;
constexpr int kParityNone = 0;
constexpr int kOneStopBit = 0;
constexpr int kEightDataBits = 1;

constexpr int kReceiveBuffer = kMaxReplyBytes + 1;
// More than the kernel can hold for a tty (its flip buffers and the line
// discipline), so every byte queued before the read is dropped; a device that
// never stops talking still cannot keep the caller in the drain.
constexpr int kMaxDrainBytes = 256 * 1024;

template <class Frame>
int WriteWhole(unsigned int port, const Frame& frame) {
    return ComWrite(port, frame.data(), static_cast<int>(frame.size()));
}

// Drops what is queued already: it is no answer to this request. The kernel
// may hold more than one read takes, so read until a read comes back empty;
// then purge, so no byte received before the request survives: an empty read
// does not prove that the driver holds nothing more on its way in.
void DropQueued(unsigned int port, unsigned char (&buffer)[kReceiveBuffer]) {
    for (int dropped = 0; dropped < kMaxDrainBytes;) {
        const int got = ComRead(port, buffer, kReceiveBuffer);
        if (got <= 0) break;
        dropped += got;
    }
    ComPurgeRead(port);
}

}  // namespace

void ReleaseModulePort() {
    if (PortNum != -1) {
        ComClose(static_cast<unsigned int>(PortNum));
        ComExit();
    }
    ComInit();
}

bool OpenModulePort(unsigned int port) {
    return ComOpen(port, kBaud, kParityNone, kOneStopBit, kEightDataBits) != 0;
}

bool ConnectModule(int com) {
    // Given up first, also when the same port is asked for again.
    ReleaseModulePort();
    const auto port = static_cast<unsigned int>(com - 1);
    if (!OpenModulePort(port)) return false;
    PortNum = com - 1;
    return true;
}

OutSent SendOutByte(unsigned int port, bool letterI, unsigned char value) {
    OutSent sent;
    sent.frame = MakeOutByteFrame(letterI, value);
    sent.written = WriteWhole(port, sent.frame);
    return sent;
}

OutSent SendOutBit(unsigned int port, int bit) {
    OutSent sent;
    sent.frame = MakeOutBitFrame(bit);
    sent.written = WriteWhole(port, sent.frame);
    return sent;
}

InputReply ReadInputs(unsigned int port, unsigned waitMs) {
    InputReply result;
    unsigned char buffer[kReceiveBuffer];
    DropQueued(port, buffer);

    result.request = MakeInByteRequest();
    result.written = WriteWhole(port, result.request);
    Sleep(waitMs);

    const int queued = ComGetReadCount(port);
    if (queued > 0) {
        // Only what the read delivered: the buffer still holds drained bytes.
        const int got = ComRead(port, buffer, std::min(queued, kMaxReplyBytes));
        if (got > 0) {
            buffer[got] = 0;
            result.replied = true;
            result.text = ReplyText(buffer, got);
        }
    }
    return result;
}

InputReply ReadInputsWatching(unsigned int port, unsigned waitMs, ReplyEnd end) {
    using Clock = std::chrono::steady_clock;
    InputReply result;
    unsigned char buffer[kReceiveBuffer];
    DropQueued(port, buffer);

    result.request = MakeInByteRequest();
    result.written = WriteWhole(port, result.request);
    if (result.written != static_cast<int>(result.request.size())) return result;

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    unsigned char chunk[kReceiveBuffer];
    int kept = 0;
    bool came = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const unsigned leftMs = left > 0 ? static_cast<unsigned>(left) : 0;
        const int got = ComReadWait(port, chunk, kMaxReplyBytes, leftMs);
        if (got < 0) {
            result.gone = true;
            break;
        }
        if (got > 0) {
            came = true;
            // Past the first kMaxReplyBytes bytes are read only to watch the port;
            // the fixed wait's single read would have left them to the next drain.
            const int take = std::min(got, kMaxReplyBytes - kept);
            std::memcpy(buffer + kept, chunk, static_cast<size_t>(take));
            kept += take;
            if (end == ReplyEnd::AtCr && std::memchr(chunk, '\r', static_cast<size_t>(got))) break;
        }
        if (leftMs == 0) break;
    }
    if (came) {
        buffer[kept] = 0;
        result.replied = true;
        result.text = ReplyText(buffer, kept);
    }
    return result;
}
