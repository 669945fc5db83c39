// SPDX-License-Identifier: MIT
// /proc/PID/stat, whose comm any process sets for itself: spaces,
// parentheses, line ends and all.
#include "fuzz_check.h"
#include "proc_text.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    FUZZ_CHECK(serial::tty::ParentFromStat(text, size) >= 0);

    // The input as a comm, in a line as the kernel writes it: the parent
    // must come out whatever the comm holds.
    if (size < 4) return 0;
    uint32_t parent;
    std::memcpy(&parent, data, sizeof parent);
    parent = parent % 4194304 + 1;  // PIDs run to 2^22
    const std::string comm(text + 4, size - 4);
    const std::string line = "4242 (" + comm + ") S " + std::to_string(parent) +
                             " 4242 4242 0 -1 4194560 110 0 0 0 0 0 0 0 20 0 1 0 2345 8192000 200 "
                             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    FUZZ_CHECK(serial::tty::ParentFromStat(line.data(), line.size()) == static_cast<long>(parent));
    return 0;
}
