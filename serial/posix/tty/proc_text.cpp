// SPDX-License-Identifier: MIT
#include "proc_text.h"

#include <cstring>

namespace serial::tty {

namespace {

// Far above any PID (at most 2^22) or pty index, and low enough that the
// digit after it cannot overflow a long where it has 32 bits (armhf).
constexpr long kNumberCap = 100000000;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The decimal number at text[at..len), skipping blanks first; -1 if none.
long NumberAt(const char* text, std::size_t len, std::size_t at) {
    while (at < len && Blank(text[at])) ++at;
    long n = -1;
    for (; at < len && text[at] >= '0' && text[at] <= '9' && n < kNumberCap; ++at)
        n = (n < 0 ? 0 : n * 10) + (text[at] - '0');
    return n;
}

}  // namespace

long ParentFromStat(const char* text, std::size_t len) {
    std::size_t close = len;
    for (std::size_t i = len; i-- > 0;)
        if (text[i] == ')') {
            close = i;
            break;
        }
    if (close == len) return 0;
    std::size_t at = close + 1;
    while (at < len && Blank(text[at])) ++at;
    if (at >= len) return 0;
    const long ppid = NumberAt(text, len, at + 1);  // after the state letter
    return ppid > 0 ? ppid : 0;
}

long TtyIndexFromFdinfo(const char* text, std::size_t len) {
    static const char kKey[] = "tty-index:";
    constexpr std::size_t kKeyLen = sizeof kKey - 1;
    for (std::size_t i = 0; i + kKeyLen <= len; ++i)
        if (std::memcmp(text + i, kKey, kKeyLen) == 0) return NumberAt(text, len, i + kKeyLen);
    return -1;
}

bool LinkBelowADev(const char* text, std::size_t len) {
    if (len < 5 || text[0] != '/') return false;
    for (std::size_t i = 0; i + 5 <= len; ++i)
        if (std::memcmp(text + i, "/dev/", 5) == 0) return true;
    return false;
}

bool LinkNamesOurDev(const char* text, std::size_t len) {
    static const char kDeleted[] = " (deleted)";
    constexpr std::size_t kDeletedLen = sizeof kDeleted - 1;
    if (len < 5 || std::memcmp(text, "/dev/", 5) != 0) return false;
    return !(len > kDeletedLen && std::memcmp(text + len - kDeletedLen, kDeleted, kDeletedLen) == 0);
}

}  // namespace serial::tty
