// SPDX-License-Identifier: MIT
// Whatever a Telnet server sends: the codec yields no more data than came
// in, owes no more answers than requests came in, and says the same however
// the bytes are split between reads.
#include "fuzz_check.h"
#include "telnet_codec.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks where the input is split and whether we started the negotiation.
    const bool started = data[0] & 1;
    const size_t split = size > 1 ? (data[0] >> 1) % size : 0;
    ++data;
    --size;
    std::vector<uint8_t> whole, wholeReply, parts, partsReply, opening;
    serial::net::TelnetCodec a, b;
    if (started) {
        a.Start(opening);
        b.Start(opening);
    }
    a.Feed(data, size, whole, wholeReply);
    const size_t cut = split < size ? split : size;
    b.Feed(data, cut, parts, partsReply);
    b.Feed(data + cut, size - cut, parts, partsReply);
    FUZZ_CHECK(whole.size() <= size);
    FUZZ_CHECK(wholeReply.size() <= size);  // three bytes out for at most three in
    FUZZ_CHECK(whole == parts);
    FUZZ_CHECK(wholeReply == partsReply);
    std::vector<uint8_t> encoded;
    a.Encode(data, size, encoded);
    FUZZ_CHECK(encoded.size() <= 2 * size);
    // Decoding what we encode gives it back (a peer in binary mode).
    serial::net::TelnetCodec peer;
    std::vector<uint8_t> optIn = {serial::net::telnet::IAC, serial::net::telnet::WILL, serial::net::telnet::BINARY}, back, r;
    peer.Feed(optIn.data(), optIn.size(), back, r);
    back.clear();
    serial::net::TelnetCodec binary;
    binary.Feed(optIn.data(), 0, back, r);
    std::vector<uint8_t> doBinary = {serial::net::telnet::IAC, serial::net::telnet::DO, serial::net::telnet::BINARY};
    binary.Feed(doBinary.data(), doBinary.size(), back, r);
    std::vector<uint8_t> enc;
    binary.Encode(data, size, enc);
    peer.Feed(enc.data(), enc.size(), back, r);
    FUZZ_CHECK(back == std::vector<uint8_t>(data, data + size));
    // And without BINARY either way: CR goes as CR NUL and comes back as CR.
    serial::net::TelnetCodec plainOut, plainIn;
    std::vector<uint8_t> plainEnc, plainBack, plainReply;
    plainOut.Encode(data, size, plainEnc);
    plainIn.Feed(plainEnc.data(), plainEnc.size(), plainBack, plainReply);
    FUZZ_CHECK(plainBack == std::vector<uint8_t>(data, data + size));
    FUZZ_CHECK(plainReply.empty());
    return 0;
}
