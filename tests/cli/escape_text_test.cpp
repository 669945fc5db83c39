// SPDX-License-Identifier: MIT
// The two ways a reply leaves the program: escaped on one terminal line, and
// as a JSON string that keeps every byte.
#include "escape_text.h"
#include "report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* what;
    std::string bytes;
    const char* escaped;
    const char* json;
};

const Case kCases[] = {
    {"printable text stays", "05", "05", "\"05\""},
    {"CR LF tab have short forms", "1\r\n\t", "1\\r\\n\\t", "\"1\\u000d\\u000a\\u0009\""},
    {"a backslash is doubled, so an escape cannot be faked", "\\x41", "\\\\x41", "\"\\\\x41\""},
    {"a terminal's escape sequence is shown, not obeyed", "\x1b[2J", "\\x1b[2J", "\"\\u001b[2J\""},
    {"DEL and the C1 range are escaped", "\x7f\x9b", "\\x7f\\x9b", "\"\\u007f\\u009b\""},
    {"Latin-1 letters: escaped on the terminal, their own character in JSON", "\xe9\xff", "\\xe9\\xff",
     "\"\xc3\xa9\xc3\xbf\""},
    {"a zero byte inside", std::string("A\0B", 3), "A\\x00B", "\"A\\u0000B\""},
    {"a quote", "\"", "\"", "\"\\\"\""},
    {"nothing", "", "", "\"\""},
};

TEST(ReplyOutput, EscapedAndJson) {
    for (const Case& c : kCases) {
        EXPECT_EQ(c.escaped, cli::EscapeControlBytes(c.bytes)) << c.what;
        EXPECT_EQ(c.json, cli::JsonString(c.bytes)) << c.what;
    }
}

// Every byte value: the escaped form is printable ASCII only, and reading
// the escapes back gives the bytes again.
TEST(ReplyOutput, EveryByteEscapesToPrintableAndBack) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string escaped = cli::EscapeControlBytes(all);
    std::string back;
    for (size_t i = 0; i < escaped.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(escaped[i]);
        ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(c) << " at " << i;
        if (c != '\\') {
            back += static_cast<char>(c);
            continue;
        }
        const char k = escaped[++i];
        if (k == 'x') {
            back += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            back += k == 'r' ? '\r' : k == 'n' ? '\n' : k == 't' ? '\t' : k;
        }
    }
    EXPECT_EQ(all, back);
}

}  // namespace
