// SPDX-License-Identifier: MIT
#include "sysfs_text.h"

#include <cstring>

namespace serial::tty {

namespace {

// The decimal number at text[at..len) into n; false if none, or too large
// for a device number's part.
bool Number(const char* text, std::size_t len, std::size_t& at, unsigned& n) {
    const std::size_t start = at;
    unsigned long long v = 0;
    for (; at < len && text[at] >= '0' && text[at] <= '9'; ++at) {
        v = v * 10 + static_cast<unsigned>(text[at] - '0');
        // Checked after each digit, so v cannot wrap: 4294967295 passes, 4294967296 is refused.
        if (v > 0xFFFFFFFFull) return false;
    }
    n = static_cast<unsigned>(v);
    return at > start;
}

}  // namespace

// Inner blanks stay: "A B \n" gives 3, and a text of blanks alone gives 0.
std::size_t AttrLength(const char* text, std::size_t len) {
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' ')) --len;
    return len;
}

bool ParseDevNumber(const char* text, std::size_t len, unsigned& major, unsigned& minor) {
    std::size_t at = 0;
    while (at < len && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    unsigned maj = 0, min = 0;
    // The bound is tested before text[at], since the text need not end in a null.
    if (!Number(text, len, at, maj) || at >= len || text[at] != ':') return false;
    ++at;
    if (!Number(text, len, at, min)) return false;
    // Set only once both parts parsed, so a refusal leaves the caller's values alone.
    major = maj;
    minor = min;
    return true;
}

bool NamedInList(const char* list, std::size_t len, const char* name, std::size_t nameLen) {
    // An empty name would otherwise match at 0 in an empty list.
    if (nameLen == 0) return false;
    for (std::size_t at = 0; at + nameLen <= len; ++at) {
        if (std::memcmp(list + at, name, nameLen) != 0) continue;
        const bool starts = at == 0 || list[at - 1] == ' ';
        // "ttyS1" against "ttyS10 ttyS1" fails at 0, where '0' follows, and matches at 7.
        const bool ends = at + nameLen == len || list[at + nameLen] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace serial::tty
