// SPDX-License-Identifier: MIT
#include "ModuleActions.h"

#include "ComTools.h"
#include "platform.h"

#include <algorithm>

namespace {

constexpr int kReceiveBuffer = kMaxReplyBytes + 1;
// More than the kernel can hold for a tty (its flip buffers and the line
// discipline), so every byte queued before the read is dropped; a device that
// never stops talking still cannot keep the caller in the drain.
constexpr int kMaxDrainBytes = 256 * 1024;

template <class Frame>
int WriteWhole(unsigned int port, const Frame& frame) {
    return ComWrite(port, frame.data(), static_cast<int>(frame.size()));
}

}  // namespace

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

    // Drop what is queued already: it is no answer to this request. The kernel
    // may hold more than one read takes, so read until a read comes back empty;
    // then purge, so no byte received before the request survives: an empty
    // read does not prove that the driver holds nothing more on its way in.
    for (int dropped = 0; dropped < kMaxDrainBytes;) {
        const int got = ComRead(port, buffer, kReceiveBuffer);
        if (got <= 0) break;
        dropped += got;
    }
    ComPurgeRead(port);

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
