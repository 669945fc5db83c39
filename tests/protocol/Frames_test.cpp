// SPDX-License-Identifier: MIT
#include "Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies a frame array into a vector. N is deduced, so the 2-byte request and the 4-byte output
// frames end up as one type that can be compared and kept in one list.
template <size_t N>
Bytes B(const std::array<unsigned char, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The value travels as two bytes, 0x40 plus the high half and 0x40 plus the low half: 0xA5 gives
// 0x4A 0x45. The flag changes the first byte alone, 0x49 for true and 0x4F for false.
TEST(Frames, OutByteFrame) {
    struct {
        bool letterI;
        unsigned char value;
        Bytes want;
    } cases[] = {
        {false, 0x00, {0x4F, 0x40, 0x40, 0x0D}}, {true, 0xFF, {0x49, 0x4F, 0x4F, 0x0D}},
        {false, 0xA5, {0x4F, 0x4A, 0x45, 0x0D}}, {true, 0x5A, {0x49, 0x45, 0x4A, 0x0D}},
        {true, 0x81, {0x49, 0x48, 0x41, 0x0D}},  {false, 0x10, {0x4F, 0x41, 0x40, 0x0D}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.letterI << " " << int(c.value));
        EXPECT_EQ(c.want, B(MakeOutByteFrame(c.letterI, c.value)));
    }
}

TEST(Frames, OutBitFrameAlwaysUsesLetterI) {
    const Bytes want[8] = {{0x49, 0x40, 0x41, 0x0D}, {0x49, 0x40, 0x42, 0x0D}, {0x49, 0x40, 0x44, 0x0D},
                           {0x49, 0x40, 0x48, 0x0D}, {0x49, 0x41, 0x40, 0x0D}, {0x49, 0x42, 0x40, 0x0D},
                           {0x49, 0x44, 0x40, 0x0D}, {0x49, 0x48, 0x40, 0x0D}};
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(want[n], B(MakeOutBitFrame(n)));
        // Ties the two builders together: bit n must equal the byte frame for 1 << n, so n = 4 is
        // value 0x10 and gives 0x41 0x40.
        EXPECT_EQ(B(MakeOutByteFrame(true, static_cast<unsigned char>(1u << n))), B(MakeOutBitFrame(n)));
    }
    // Bit numbers outside 0 to 7 fall back to the frame of bit 0, up to both ends of int.
    for (int n : {8, -1, 100, -2147483647 - 1, 2147483647}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(want[0], B(MakeOutBitFrame(n)));
    }
}

TEST(Frames, InputRequestIsICR) { EXPECT_EQ((Bytes{0x49, 0x0D}), B(MakeInByteRequest())); }

// A reader may split the stream at CR, so no data byte may look like one. Value 0x0D is sent as
// 0x40 0x4D.
TEST(Frames, NoFrameHoldsZeroOrLineFeedAndEachEndsInOneCR) {
    std::vector<Bytes> frames{B(MakeInByteRequest())};
    for (int v = 0; v < 256; ++v)
        for (bool letter : {false, true}) frames.push_back(B(MakeOutByteFrame(letter, static_cast<unsigned char>(v))));
    // Runs from -2 to 9 to take in the fallback on both sides of the valid bits.
    for (int n = -2; n < 10; ++n) frames.push_back(B(MakeOutBitFrame(n)));
    for (const Bytes& f : frames) {
        EXPECT_EQ(0x0D, f.back());
        EXPECT_EQ(1, std::count(f.begin(), f.end(), 0x0D));
        EXPECT_EQ(0, std::count(f.begin(), f.end(), 0x00));
        EXPECT_EQ(0, std::count(f.begin(), f.end(), 0x0A));
    }
}

TEST(Frames, ReplyTextEndsAtTheFirstZeroByte) {
    struct {
        const char* name;
        Bytes reply;
        std::string want;
    } cases[] = {
        {"digits and CR", {0x31, 0x32, 0x0D}, std::string("12\r")},
        {"cut at zero", {0x41, 0x00, 0x42}, "A"},
        {"zero first", {0x00, 0x41}, ""},
        {"8-bit bytes kept", {0xF6, 0x01, 0xFF}, std::string("\xF6\x01\xFF")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, ReplyText(c.reply.data(), static_cast<int>(c.reply.size())));
    }
    // Only `count` bytes are looked at, even without a zero among them.
    const unsigned char longer[] = {'a', 'b', 'c', 'd'};
    // The array has no terminator, so the result must be bounded by the count alone.
    EXPECT_EQ("ab", ReplyText(longer, 2));
}

}  // namespace
