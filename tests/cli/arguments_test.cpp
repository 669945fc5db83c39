// SPDX-License-Identifier: MIT
// Lines of standard input (COM -) as the program splits them into actions.
// A line is taken whole or refused whole: no part of a line that holds
// something other than words may reach the port.
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Refused {
    const char* what;
    std::string line;
};

const Refused kRefused[] = {
    // A zero byte would end the word where C strings end, and the rest of it be lost.
    {"a zero byte inside a value", "send-byte 25\0" "5"s},
    {"a zero byte after an action's name", "send-byte\0 7"s},
    {"a zero byte after a bit", "send-bit 1\0"s},
    {"a zero byte alone between words", "send-bit 1 \0 send-bit 2"s},
    {"an unknown word", "blink 3"},
    {"a vertical tab is no blank", "send-bit\v1"},
};

TEST(ActionLine, RefusedWhole) {
    for (const Refused& c : kRefused) {
        std::vector<cli::Action> actions;
        std::string error;
        EXPECT_FALSE(cli::ParseActionLine(c.line, actions, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(ActionLine, BlanksCrLfAndTabsSplitWords) {
    std::vector<cli::Action> actions;
    std::string error;
    ASSERT_TRUE(cli::ParseActionLine("\tsend-byte  0x81 --input\tread --until-cr\r", actions, error)) << error;
    ASSERT_EQ(2u, actions.size());
    EXPECT_EQ(cli::Action::Kind::SendByte, actions[0].kind);
    EXPECT_EQ(0x81, actions[0].value);
    EXPECT_TRUE(actions[0].input);
    EXPECT_EQ(cli::Action::Kind::Read, actions[1].kind);
    EXPECT_TRUE(actions[1].untilCr);
    ASSERT_TRUE(cli::ParseActionLine(" \r", actions, error)) << error;
    EXPECT_TRUE(actions.empty());
}

}  // namespace
