// SPDX-License-Identifier: MIT
// Any text in a network ports file: every port taken has a COM number of
// the table, a host of the allowed characters and a port number; every
// refused line is reported with a line number within the text; no name taken
// holds a control byte.
#include "fuzz_check.h"
#include "network_config.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    serial::net::NetworkConfig c;
    serial::net::ParseNetworkPorts(text, "f", c);
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const auto& [com, p] : c.ports) {
        FUZZ_CHECK(com >= 1 && com <= 128 && p.com == com);
        FUZZ_CHECK(!p.host.empty() && ShowsSafely(p.host) && ShowsSafely(p.url));
        FUZZ_CHECK(p.host.find_first_of(" /\\@?#") == std::string::npos);
        const long port = std::stol(p.port);
        FUZZ_CHECK(port >= 1 && port <= 65535);
        FUZZ_CHECK(p.line >= 1 && p.line <= lines);
        // The TLS files' names: no NUL to cut them, no control byte for a terminal.
        for (const std::string* name : {&p.ca, &p.cert, &p.key})
            for (const char b : *name) FUZZ_CHECK(static_cast<unsigned char>(b) >= 0x20 && b != 0x7f);
    }
    for (const auto& problem : c.problems) FUZZ_CHECK(problem.line >= 1 && problem.line <= lines);
    return 0;
}
