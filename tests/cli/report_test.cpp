// SPDX-License-Identifier: MIT
// The two ways a reply leaves the program: on one terminal line, made safe
// as the port list shows outside text and never cut; and as a JSON string
// that keeps every byte.
#include "report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

struct Case {
    const char* what;
    std::string bytes;
    std::string shown;
    const char* json;
};

const Case kCases[] = {
    {"printable text stays", "05", "05", "\"05\""},
    {"CR LF tab have short forms", "1\r\n\t", "1\\r\\n\\t", "\"1\\u000d\\u000a\\u0009\""},
    {"a backslash is doubled, so an escape cannot be faked", "\\x41", "\\\\x41", "\"\\\\x41\""},
    {"a terminal's escape sequence is shown, not obeyed", "\x1b[2J", "\\x1b[2J", "\"\\u001b[2J\""},
    {"DEL and a lone C1 byte are escaped", "\x7f\x9b", "\\x7f\\x9b", "\"\\u007f\\u009b\""},
    {"Latin-1 letters: escaped on the terminal, their own character in JSON", "\xe9\xff", "\\xe9\\xff",
     "\"\xc3\xa9\xc3\xbf\""},
    {"valid UTF-8 stays on the terminal; JSON keeps its two bytes", "\xc3\xa9", "\xc3\xa9",
     "\"\xc3\x83\xc2\xa9\""},
    {"a zero byte inside", std::string("A\0B", 3), "A\\x00B", "\"A\\u0000B\""},
    {"a quote", "\"", "\"", "\"\\\"\""},
    {"nothing", "", "", "\"\""},
};

TEST(ReplyOutput, ShownAndJson) {
    for (const Case& c : kCases) {
        EXPECT_EQ(c.shown, cli::ShownReply(c.bytes)) << c.what;
        EXPECT_EQ(c.json, cli::JsonString(c.bytes)) << c.what;
    }
}

// Every byte on its own shows as printable ASCII.
TEST(ReplyOutput, EveryByteShowsPrintable) {
    for (int b = 0; b < 256; ++b) {
        const std::string shown = cli::ShownReply(std::string(1, static_cast<char>(b)));
        for (const char c : shown)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << b << " shows as " << shown;
    }
}

// The longest reply, every byte escaped to four characters, is shown whole:
// outside text elsewhere is cut at 256 bytes, a reply never.
TEST(ReplyOutput, TheLongestReplyIsNotCut) {
    const std::string reply(1023, '\x9b');
    std::string want;
    for (int i = 0; i < 1023; ++i) want += "\\x9b";
    EXPECT_EQ(want, cli::ShownReply(reply));
}

}  // namespace

// A failure for a script: the program's own UTF-8 message kept as it is
// (its outside parts were made safe before), quotes and controls escaped.
TEST(FailureOutput, OneJsonLineWithTheReason) {
    std::ostringstream held, bad;
    cli::PrintJsonError(held, "cannot open COM 64: held by \"mini\xc3\xa9\"\t(PID 5)", "held", 64);
    EXPECT_EQ("{\"error\":\"cannot open COM 64: held by \\\"mini\xc3\xa9\\\"\\u0009(PID 5)\",\"reason\":\"held\","
              "\"com\":64}\n",
              held.str());
    cli::PrintJsonError(bad, "no COM number given", "bad arguments", 0);
    EXPECT_EQ("{\"error\":\"no COM number given\",\"reason\":\"bad arguments\"}\n", bad.str());
}

// The answers to lines of standard input: one line each, a reply told apart
// from a send and from no reply whatever it holds.
TEST(InputAnswers, OneLineAnAction) {
    struct Case {
        cli::Action::Kind kind;
        bool replied;
        std::string reply;
        const char* answer;
    };
    const Case cases[] = {
        {cli::Action::Kind::SendByte, false, "", "ok\n"},
        {cli::Action::Kind::SendBit, false, "", "ok\n"},
        {cli::Action::Kind::Read, true, "05\r", "reply 05\\r\n"},
        {cli::Action::Kind::Read, true, "no reply", "reply no reply\n"},
        {cli::Action::Kind::Read, true, "ok\n", "reply ok\\n\n"},
        {cli::Action::Kind::Read, true, "", "reply \n"},
        {cli::Action::Kind::Read, false, "", "no reply\n"},
    };
    for (const Case& c : cases) {
        cli::Outcome o;
        o.action.kind = c.kind;
        o.replied = c.replied;
        o.reply = c.reply;
        std::ostringstream out;
        cli::PrintAnswer(out, o);
        EXPECT_EQ(c.answer, out.str()) << c.reply;
    }
}
