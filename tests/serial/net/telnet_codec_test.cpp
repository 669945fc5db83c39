// SPDX-License-Identifier: MIT
// The Telnet and COM port control codec over bytes: negotiation as RFC 1143
// has it, escaping both ways, answers, purges and what a hostile server can
// and cannot make it do.
#include "telnet_codec.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace serial::net::telnet;
using Bytes = std::vector<std::uint8_t>;

struct Fed {
    Bytes data, reply;
};

Fed Feed(serial::net::TelnetCodec& c, const Bytes& in) {
    Fed f;
    c.Feed(in.data(), in.size(), f.data, f.reply);
    return f;
}

TEST(TelnetCodec, StartOffersAndAsksForEachOptionOnce) {
    serial::net::TelnetCodec c;
    Bytes out;
    c.Start(out);
    EXPECT_EQ(out, (Bytes{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COM_PORT, IAC,
                          DO, COM_PORT}));
    out.clear();
    c.Start(out);
    EXPECT_TRUE(out.empty());
}

TEST(TelnetCodec, AnswersToOurRequestsAreNotAnsweredAgain) {
    struct Case {
        Bytes in;
        bool agreed, refused;
    };
    const Case cases[] = {
        {{IAC, DO, COM_PORT}, true, false},
        {{IAC, WILL, COM_PORT}, true, false},
        {{IAC, DONT, COM_PORT, IAC, WONT, COM_PORT}, false, true},
        {{IAC, DONT, COM_PORT}, false, false},  // still waiting for the other side
    };
    for (const Case& k : cases) {
        serial::net::TelnetCodec c;
        Bytes out;
        c.Start(out);
        const Fed f = Feed(c, k.in);
        EXPECT_TRUE(f.reply.empty());
        EXPECT_TRUE(f.data.empty());
        EXPECT_EQ(c.ComPortAgreed(), k.agreed);
        EXPECT_EQ(c.ComPortRefused(), k.refused);
    }
}

TEST(TelnetCodec, RequestsOfTheServerAreAnsweredOnlyWhenTheyChangeSomething) {
    struct Case {
        Bytes in, reply;
    };
    const Case cases[] = {
        {{IAC, WILL, SGA}, {IAC, DO, SGA}},
        {{IAC, WILL, SGA, IAC, WILL, SGA}, {IAC, DO, SGA}},
        {{IAC, DO, BINARY, IAC, DONT, BINARY}, {IAC, WILL, BINARY, IAC, WONT, BINARY}},
        {{IAC, WONT, SGA}, {}},  // off already
        {{IAC, WILL, 24, IAC, DO, 31}, {IAC, DONT, 24, IAC, WONT, 31}},  // unknown options refused
        {{IAC, WONT, 24, IAC, DONT, 31}, {}},
    };
    for (const Case& k : cases) {
        serial::net::TelnetCodec c;  // without Start: every request comes from the server
        EXPECT_EQ(Feed(c, k.in).reply, k.reply);
    }
}

TEST(TelnetCodec, AnEndlessWillWontLoopIsGivenUp) {
    serial::net::TelnetCodec c;
    Bytes loop;
    for (int i = 0; i < 1000; ++i) loop.insert(loop.end(), {IAC, WILL, BINARY, IAC, WONT, BINARY});
    const Fed f = Feed(c, loop);
    // Each flip answered until the limit, then each WILL refused once: never more answers than requests.
    EXPECT_LE(f.reply.size(), 3u * (serial::net::TelnetCodec::kMaxFlips + 1000));
    Fed again = Feed(c, {IAC, WILL, BINARY});
    EXPECT_EQ(again.reply, (Bytes{IAC, DONT, BINARY}));
}

TEST(TelnetCodec, DataIsUnescapedAndCommandsTakenOut) {
    serial::net::TelnetCodec c;
    Bytes out;
    c.Start(out);
    Feed(c, {IAC, WILL, BINARY, IAC, DO, BINARY});
    const Fed f = Feed(c, {'E', IAC, IAC, 0x00, IAC, 241 /*NOP*/, '\r', 0, IAC, SB, COM_PORT, 107, 0x30, IAC, SE, 'x'});
    EXPECT_EQ(f.data, (Bytes{'E', 0xFF, 0x00, '\r', 0, 'x'}));  // binary: CR NUL is data
    // Split anywhere, the same.
    serial::net::TelnetCodec d;
    d.Start(out);
    Feed(d, {IAC, WILL, BINARY, IAC, DO, BINARY});
    const Bytes all = {'E', IAC, IAC, IAC, SB, COM_PORT, 105, IAC, IAC, 1, 2, 3, IAC, SE, 'y'};
    Bytes data, reply;
    for (std::uint8_t b : all) d.Feed(&b, 1, data, reply);
    EXPECT_EQ(data, (Bytes{'E', 0xFF, 'y'}));
    EXPECT_EQ(d.AnswerTo(SET_CONTROL).count, 1u);
    EXPECT_EQ(d.AnswerTo(SET_CONTROL).value[0], 0xFF);
}

TEST(TelnetCodec, WithoutBinaryCrNulIsCr) {
    serial::net::TelnetCodec c;
    EXPECT_EQ(Feed(c, {'A', '\r', 0, 'B', '\r', '\n'}).data, (Bytes{'A', '\r', 'B', '\r', '\n'}));
    Bytes out;
    const Bytes frame = {'I', '\r'};
    c.Encode(frame.data(), frame.size(), out);
    EXPECT_EQ(out, (Bytes{'I', '\r', 0}));
}

TEST(TelnetCodec, EncodeDoublesIacInDataAndInValues) {
    serial::net::TelnetCodec c;
    Bytes out;
    c.Start(out);
    Feed(c, {IAC, DO, BINARY});
    out.clear();
    const Bytes frame = {'O', 0xFF, '\r'};
    c.Encode(frame.data(), frame.size(), out);
    EXPECT_EQ(out, (Bytes{'O', 0xFF, 0xFF, '\r'}));
    out.clear();
    const Bytes baud = {0, 0, 0xFF, 0xFF};
    serial::net::TelnetCodec::ComPortCommand(SET_BAUDRATE, baud.data(), baud.size(), out);
    EXPECT_EQ(out, (Bytes{IAC, SB, COM_PORT, SET_BAUDRATE, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}));
}

TEST(TelnetCodec, AnswersAreKeptAndAPurgeAnswerDropsWhatCameBefore) {
    serial::net::TelnetCodec c;
    Fed f = Feed(c, {IAC, SB, COM_PORT, 101, 0, 0, 0x25, 0x80, IAC, SE});
    EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).count, 1u);
    EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).length, 4u);
    EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).value[2], 0x25);
    Bytes data = {'o', 'l', 'd'}, reply;
    const Bytes in = {'s', 't', 'a', 'l', 'e', IAC, SB, COM_PORT, 112, PURGE_RECEIVE, IAC, SE, 'n', 'e', 'w'};
    c.Feed(in.data(), in.size(), data, reply);
    EXPECT_EQ(data, (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(c.AnswerTo(PURGE_DATA).count, 1u);
    // A purge of the sending side only keeps what was received.
    const Bytes tx = {'k', IAC, SB, COM_PORT, 112, 2, IAC, SE};
    c.Feed(tx.data(), tx.size(), data, reply);
    EXPECT_EQ(data, (Bytes{'n', 'e', 'w', 'k'}));
}

TEST(TelnetCodec, HugeBrokenAndUnknownSubnegotiationsAreDropped) {
    struct Case {
        Bytes in;
    };
    Bytes huge = {IAC, SB, COM_PORT, 101};
    huge.insert(huge.end(), 100000, 0x25);
    huge.insert(huge.end(), {IAC, SE});
    const Case cases[] = {
        {huge},
        {{IAC, SB, 24, 1, 2, 3, IAC, SE}},               // another option's
        {{IAC, SB, COM_PORT, 150, 1, IAC, SE}},          // a command that does not exist
        {{IAC, SB, COM_PORT, IAC, SE}},
    };
    for (const Case& k : cases) {
        serial::net::TelnetCodec c;
        const Fed f = Feed(c, k.in);
        EXPECT_TRUE(f.data.empty());
        EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).count, 0u);
    }
    // A value too long for its command is an answer all the same, with its
    // length: the port refuses it as malformed rather than waiting for one.
    {
        serial::net::TelnetCodec c;
        const Fed f = Feed(c, {IAC, SB, COM_PORT, 101, 1, 2, 3, 4, 5, IAC, SE});
        EXPECT_TRUE(f.data.empty());
        EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).count, 1u);
        EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).length, 5u);
        EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).value[3], 4);
    }
    // A subnegotiation cut by another command: dropped, the command taken, data after it kept.
    serial::net::TelnetCodec c;
    const Fed f = Feed(c, {IAC, SB, COM_PORT, 101, 0, IAC, WILL, SGA, 'z'});
    EXPECT_EQ(f.reply, (Bytes{IAC, DO, SGA}));
    EXPECT_EQ(f.data, (Bytes{'z'}));
    EXPECT_EQ(c.AnswerTo(SET_BAUDRATE).count, 0u);
}

}  // namespace
