// SPDX-License-Identifier: MIT
// sysfs attributes as the layer and the port list read them; a USB device
// reports its product and serial strings as it likes. The input is up to
// three attributes' contents, separated by zero bytes.
#include "fuzz_check.h"
#include "port_report.h"
#include "safe_text.h"
#include "sysfs_text.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view part[3];
    std::string_view rest = input;
    for (int i = 0; i < 3; ++i) {
        const size_t zero = i < 2 ? rest.find('\0') : std::string_view::npos;
        part[i] = rest.substr(0, zero);
        rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
    }
    const std::string_view a = part[0];

    const size_t len = serial::tty::AttrLength(a.data(), a.size());
    FUZZ_CHECK(len <= a.size());
    FUZZ_CHECK(len == 0 || (a[len - 1] != '\n' && a[len - 1] != ' '));

    unsigned major = 7, minor = 7;
    if (serial::tty::ParseDevNumber(a.data(), len, major, minor)) {
        FUZZ_CHECK(a.find(':') != std::string_view::npos);
    } else {
        FUZZ_CHECK(major == 7 && minor == 7);  // untouched
    }

    const std::string_view name = part[1];
    if (serial::tty::NamedInList(a.data(), len, name.data(), name.size())) {
        FUZZ_CHECK(!name.empty() && a.substr(0, len).find(name) != std::string_view::npos);
    }

    // What the port list makes of a USB device's attributes: one safe line.
    const std::string what = portlist::UsbWhat(part[0], part[1], part[2]);
    FUZZ_CHECK(ShowsSafely(what));
    FUZZ_CHECK(what.size() <= 4 + 3 * text::kShownTextMax + 2);
    return 0;
}
