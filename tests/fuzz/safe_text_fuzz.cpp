// SPDX-License-Identifier: MIT
// The escaping itself: its output never holds a control byte or invalid
// UTF-8, is never longer than the bound, tells the input back exactly when
// its escapes are undone, and is cut only at the end, marked.
#include "fuzz_check.h"
#include "safe_text.h"

#include <cstdint>
#include <string>

namespace {

int Hex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// The escapes undone; false if the text holds a backslash that is no escape.
bool Unescape(const std::string& shown, std::string& raw) {
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            raw += shown[i];
            continue;
        }
        if (++i == shown.size()) return false;
        switch (shown[i]) {
            case 'n': raw += '\n'; break;
            case 'r': raw += '\r'; break;
            case 't': raw += '\t'; break;
            case '\\': raw += '\\'; break;
            case 'x': {
                if (i + 2 >= shown.size()) return false;
                const int hi = Hex(shown[i + 1]), lo = Hex(shown[i + 2]);
                if (hi < 0 || lo < 0) return false;
                raw += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the bound: 0 to 254 bytes, or none.
    const std::size_t max = data[0] == 255 ? SIZE_MAX : data[0];
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string whole = text::SafeText(raw, SIZE_MAX);
    FUZZ_CHECK(ShowsSafely(whole));
    std::string back;
    FUZZ_CHECK(Unescape(whole, back));
    FUZZ_CHECK(back == raw);

    const std::string bounded = text::SafeText(raw, max);
    FUZZ_CHECK(bounded.size() <= max);
    FUZZ_CHECK(ShowsSafely(bounded));
    if (whole.size() <= max) {
        FUZZ_CHECK(bounded == whole);
    } else {
        // A prefix of the whole text, cut between escapes and characters.
        const std::size_t kept = max >= 3 ? bounded.size() - 3 : bounded.size();
        FUZZ_CHECK(max < 3 || bounded.compare(kept, 3, "...") == 0);
        FUZZ_CHECK(whole.compare(0, kept, bounded, 0, kept) == 0);
        std::string prefix;
        FUZZ_CHECK(Unescape(bounded.substr(0, kept), prefix));
        FUZZ_CHECK(raw.substr(0, prefix.size()) == prefix);
    }
    FUZZ_CHECK(text::ShownWidth(bounded) <= bounded.size());
    return 0;
}
