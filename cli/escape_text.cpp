// SPDX-License-Identifier: MIT
#include "escape_text.h"

namespace cli {

std::string EscapeControlBytes(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Unsigned, because a negative char from 0x80 up would index hex out of range.
        const auto c = static_cast<unsigned char>(ch);
        // The continue statements go on with the next byte of the for loop, past the range check
        // below.
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            // High half first: 0x1B gives 1 and b, so \x1b.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace cli
