// SPDX-License-Identifier: MIT
// A lock file's contents, as anyone may write them in the lock directory.
#include "fuzz_check.h"
#include "lock_file.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // What a read of the lock file gets: its first 64 bytes.
    const pid_t pid = serial::tty::ParseLockPid(text, size < 64 ? size : 64);
    FUZZ_CHECK(pid >= 0);
    // A PID in text has at most 9 digits; the binary form is any positive int.
    if (size != 4) FUZZ_CHECK(pid < 1000000000);
    // Whatever follows the first line does not change what it names.
    if (size < 64) {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', size));
        if (nl && size != 4 && nl - text != 3)
            FUZZ_CHECK(serial::tty::ParseLockPid(text, static_cast<size_t>(nl - text + 1)) == pid);
    }
    return 0;
}
