// SPDX-License-Identifier: MIT
#include "safe_text.h"

namespace text {

namespace {

constexpr char kCut[] = "...";
constexpr std::size_t kCutLen = sizeof kCut - 1;

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at s[0..n), 0 if there is none
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF); its
// code point in `cp`.
std::size_t Utf8At(const unsigned char* s, std::size_t n, char32_t& cp) {
    const unsigned char b = s[0];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if (!Continuation(s[i])) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    return len;
}

// Characters that are valid but steer the terminal (C1: U+009B is CSI to
// many) or change how the line reads: it must stay one line, in its order.
// The invisible ones count too: a byte-order mark or a zero-width space in a
// name makes two different names look the same, so the reader could not tell
// why "send-byte" was refused or which program holds a port. Those are
// Unicode's default-ignorable code points (DerivedCoreProperties.txt), with
// the interlinear annotation marks beside them.
bool Steers(char32_t cp) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E}, {0x2060, 0x206F},
        {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const Range& r : kRanges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

void AppendEscaped(std::string& out, unsigned char b) {
    static const char kHex[] = "0123456789abcdef";
    switch (b) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        default: {
            const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0x0F]};
            out.append(esc, sizeof esc);
        }
    }
}

}  // namespace

std::string SafeText(std::string_view raw, std::size_t max) {
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t n = raw.size();
    const std::size_t room = max >= kCutLen ? max - kCutLen : max;  // for the text when it is cut
    std::string out;
    std::size_t cutAt = 0;  // the length at the last whole unit that leaves room for the mark
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        char32_t cp = 0;
        std::size_t len = 1;
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
        } else if (b >= 0x80 && (len = Utf8At(s + i, n - i, cp)) != 0 && !Steers(cp)) {
            out.append(raw.data() + i, len);
        } else {
            if (len == 0) len = 1;  // invalid UTF-8: this byte, then look afresh
            for (std::size_t k = 0; k < len; ++k) AppendEscaped(out, s[i + k]);
        }
        i += len;
        if (out.size() > max) {
            out.resize(cutAt);
            if (max >= kCutLen) out += kCut;
            return out;
        }
        if (out.size() <= room) cutAt = out.size();
    }
    return out;
}

std::size_t ShownWidth(std::string_view safe) {
    std::size_t width = 0;
    for (const char c : safe) width += !Continuation(static_cast<unsigned char>(c));
    return width;
}

}  // namespace text
