// SPDX-License-Identifier: MIT
// Command frames of the I/O module and the rule by which its reply becomes text.
// Every frame is printable bytes ended by one CR; values travel as nibble
// characters 0x40 + v, the high nibble first.
#ifndef TOLVO_FRAMES_H
#define TOLVO_FRAMES_H

#include <array>
#include <string>

using OutFrame = std::array<unsigned char, 4>;
using InRequest = std::array<unsigned char, 2>;

// 'I' when letterI is set, else 'O', then the two nibbles of value, then CR.
OutFrame MakeOutByteFrame(bool letterI, unsigned char value);
// Letter 'I' and the value with only bit n set; n outside 0-7 counts as 0.
OutFrame MakeOutBitFrame(int bit);
// 'I' CR: asks the module for its inputs.
InRequest MakeInByteRequest();
// The reply as 8-bit text: the bytes before the first zero byte, or all count
// bytes when none is zero. Nothing is filtered, control characters stay.
std::string ReplyText(const unsigned char* bytes, int count);

#endif
