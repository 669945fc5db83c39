// SPDX-License-Identifier: MIT
// The name the port list gives a process, from texts its owner chooses: its
// /proc/PID/cmdline, the link text of its exe, its comm. The input's first
// two bytes are the lengths of the exe link text and comm, which follow;
// the rest is cmdline.
#include "fuzz_check.h"
#include "port_report.h"
#include "safe_text.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string_view exe = input.substr(0, data[0]);
    const std::string_view comm = input.substr(exe.size()).substr(0, data[1]);
    const std::string_view cmdline = input.substr(exe.size() + comm.size());
    const std::string name = portlist::ProgramNameFrom(cmdline, exe, comm);
    FUZZ_CHECK(ShowsSafely(name));
    FUZZ_CHECK(name.size() <= text::kShownTextMax);
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    return 0;
}
