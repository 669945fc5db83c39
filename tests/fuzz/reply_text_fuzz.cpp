// SPDX-License-Identifier: MIT
// The module's reply: any bytes the far end of the line sends. They are
// shown one character per byte, cut at the first zero byte, and nothing else.
#include "Frames.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At most what the dialog's read takes (1023 bytes of its 1024).
    const int count = static_cast<int>(size < 1023 ? size : 1023);
    const std::string text = ReplyText(data, count);
    const void* zero = std::memchr(data, 0, static_cast<size_t>(count));
    const size_t want = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : static_cast<size_t>(count);
    FUZZ_CHECK(text.size() == want);
    FUZZ_CHECK(std::memcmp(text.data(), data, want) == 0);
    return 0;
}
