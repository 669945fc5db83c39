// SPDX-License-Identifier: MIT
// What the holder look reads of another process's descriptors: the link
// text of /proc/PID/fd/FD (any path the process opened, as it names it) and
// a pty master's fdinfo.
#include "dev_mounts.h"
#include "fuzz_check.h"
#include "proc_text.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace {

// Mounts below /dev as a Debian machine has them, one of them stacked twice.
const char kMountinfo[] =
    "22 1 0:21 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=4010000k,mode=755\n"
    "23 22 0:22 / /dev/pts rw,nosuid,noexec,relatime shared:3 - devpts devpts rw,gid=5,mode=620,ptmxmode=000\n"
    "24 22 0:23 / /dev/shm rw,nosuid,nodev shared:4 - tmpfs tmpfs rw,inode64\n"
    "25 22 0:24 / /dev/hugepages rw,relatime shared:5 - hugetlbfs hugetlbfs rw,pagesize=2M\n"
    "26 22 0:25 / /dev/mqueue rw,nosuid,nodev,noexec,relatime shared:6 - mqueue mqueue rw\n"
    "27 22 0:26 / /dev/a\\040b rw,relatime - tmpfs tmpfs rw\n"
    "28 24 0:27 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "29 22 0:5 /null /dev/null rw,nosuid - devtmpfs udev rw\n";

ssize_t Serve(void* source, char* buf, size_t size) {
    auto* left = static_cast<size_t*>(source);
    const size_t total = sizeof kMountinfo - 1;
    const size_t n = *left < size ? *left : size;
    std::memcpy(buf, kMountinfo + (total - *left), n);
    *left -= n;
    return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static serial::tty::DevMounts* mounts = [] {
        auto* m = new serial::tty::DevMounts;
        size_t left = sizeof kMountinfo - 1;
        if (!m->LoadFrom(Serve, &left)) std::abort();
        return m;
    }();
    const char* text = reinterpret_cast<const char*>(data);
    const bool belowADev = serial::tty::LinkBelowADev(text, size);
    const bool ours = serial::tty::LinkNamesOurDev(text, size);
    FUZZ_CHECK(!ours || belowADev);
    if (ours) {
        FUZZ_CHECK(std::memcmp(text, "/dev/", 5) == 0);
        const bool plain = mounts->Plain(text, size);
        // Never plain: a mount on the name, or on a point stacked twice.
        if (size == 9 && std::memcmp(text, "/dev/null", 9) == 0) FUZZ_CHECK(!plain);
        if (size > 9 && std::memcmp(text, "/dev/shm/", 9) == 0) FUZZ_CHECK(!plain);
    }
    // The same bytes as a pty master's fdinfo.
    FUZZ_CHECK(serial::tty::TtyIndexFromFdinfo(text, size) >= -1);
    return 0;
}
