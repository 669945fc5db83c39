// SPDX-License-Identifier: MIT
// /proc/self/mountinfo with its \ooo escapes, whose mount points any user
// with a mount namespace of their own chooses, read as read() hands it over:
// in pieces of any size. How it is cut must not change what is plain.
#include "dev_mounts.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace {

struct Pieces {
    const char* text;
    size_t size, at;
    size_t piece;  // 0: as much as asked for
};

ssize_t Serve(void* source, char* buf, size_t size) {
    auto* p = static_cast<Pieces*>(source);
    size_t n = p->size - p->at;
    if (n > size) n = size;
    if (p->piece && n > p->piece) n = p->piece;
    std::memcpy(buf, p->text + p->at, n);
    p->at += n;
    return static_cast<ssize_t>(n);
}

const char* const kPaths[] = {"/dev/ttyUSB0", "/dev/pts/3", "/dev/shm/x", "/dev/null", "/dev/mqueue/a b",
                              "/dev/hugepages/x", "/dev/a\\040b/c"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Pieces whole{reinterpret_cast<const char*>(data + 1), size - 1, 0, 0};
    Pieces cut{whole.text, whole.size, 0, static_cast<size_t>(data[0]) + 1};
    auto* a = new serial::tty::DevMounts;  // large: not on the stack
    auto* b = new serial::tty::DevMounts;
    const bool loadedWhole = a->LoadFrom(Serve, &whole);
    const bool loadedCut = b->LoadFrom(Serve, &cut);
    FUZZ_CHECK(loadedWhole == loadedCut);
    for (const char* path : kPaths) FUZZ_CHECK(a->Plain(path, std::strlen(path)) == b->Plain(path, std::strlen(path)));
    // A path from the input too.
    const size_t len = whole.size < 80 ? whole.size : 80;
    FUZZ_CHECK(a->Plain(whole.text, len) == b->Plain(whole.text, len));
    if (!loadedWhole) FUZZ_CHECK(!a->Plain("/dev/ttyUSB0", 12));
    delete a;
    delete b;
    return 0;
}
