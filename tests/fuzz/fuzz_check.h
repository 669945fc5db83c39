// SPDX-License-Identifier: MIT
// What the fuzz targets hold each parser to. A broken promise aborts, so
// libFuzzer keeps the input that broke it.
#ifndef TOLVO_FUZZ_CHECK_H
#define TOLVO_FUZZ_CHECK_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #cond);   \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

// True when text holds no control byte (below 0x20, 0x7f) and is valid
// UTF-8: what may go to a terminal as one line.
inline bool ShowsSafely(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        if (b < 0x20 || b == 0x7f) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (len == 0 || b > 0xF4 || i + len > n) return false;
        char32_t cp = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        const char32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp <= 0x9F) return false;  // a C1 control: CSI and the like to many terminals
        i += len;
    }
    return true;
}

#endif
