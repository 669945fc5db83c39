// SPDX-License-Identifier: MIT
// Any text in a network ports file: every port taken has a COM number of
// the table, a host of the allowed characters and a port number; every
// refused line is reported with a line number within the text; no name taken
// holds a control byte.
#include "fuzz_check.h"
#include "network_config.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    serial::net::NetworkConfig c;
    serial::net::ParseNetworkPorts(text, "f", c);
    // Lines end as an editor shows them: at LF, CR LF, a CR alone, or CR CR LF.
    int lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        ++lines;
        if (text[i] == '\n') continue;
        while (i + 1 < text.size() && text[i + 1] == '\r') ++i;
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    // A UTF-16 file is refused as a whole, told without a line.
    const bool utf16 = size >= 2 && ((data[0] == 0xff && data[1] == 0xfe) || (data[0] == 0xfe && data[1] == 0xff));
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
    for (const auto& problem : c.problems) FUZZ_CHECK((utf16 && problem.line == 0) || (problem.line >= 1 && problem.line <= lines));
    if (utf16) FUZZ_CHECK(c.ports.empty());
    return 0;
}
