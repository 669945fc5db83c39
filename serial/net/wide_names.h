// SPDX-License-Identifier: MIT
// Names for Windows' "W" calls (network_config_files_win.cpp).
#ifndef TOLVO_WIDE_NAMES_H
#define TOLVO_WIDE_NAMES_H

#include <string>

namespace serial::net {

// A UTF-8 name as the "W" calls take it. The configuration and the names in
// it are UTF-8, as on Linux; the "A" calls would take them in the ANSI code
// page, where an a-umlaut is another letter or none.
std::wstring Utf16(const std::string& s);

}  // namespace serial::net

#endif
