// SPDX-License-Identifier: MIT
#include "Frames.h"

#include <cstring>

namespace {

// Builds the I/O module's command frames as fixed-size arrays and cuts its reply down to text.
constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kNibbleBase = 0x40;

}  // namespace

OutFrame MakeOutByteFrame(bool letterI, unsigned char value) {
    // Value 0xA5 with letterI set becomes 'I', 0x4A, 0x45, CR.
    return {static_cast<unsigned char>(letterI ? 'I' : 'O'), static_cast<unsigned char>(kNibbleBase + (value >> 4)),
            static_cast<unsigned char>(kNibbleBase + (value & 0x0F)), kCR};
}

OutFrame MakeOutBitFrame(int bit) {
    if (bit < 0 || bit > 7) bit = 0;
    // Bit 5 gives the value 0x20, sent as 0x42 0x40.
    return MakeOutByteFrame(true, static_cast<unsigned char>(1u << bit));
}

InRequest MakeInByteRequest() { return {'I', kCR}; }

std::string ReplyText(const unsigned char* bytes, int count) {
    if (!bytes || count <= 0) return std::string();
    // The search is bounded by count, so the reply needs no terminating zero.
    const void* zero = std::memchr(bytes, 0, static_cast<size_t>(count));
    const size_t n = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes)
                          : static_cast<size_t>(count);
    return std::string(reinterpret_cast<const char*>(bytes), n);
}
