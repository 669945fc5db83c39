// SPDX-License-Identifier: MIT
// The floor of any look for who holds a file: /proc and every /proc/PID/fd
// directory read to the end, and nothing else.
#ifndef TOLVO_BENCH_PROC_LISTING_H
#define TOLVO_BENCH_PROC_LISTING_H

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

struct Dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Every entry of a directory read, the numeric ones handed to `each`.
template <class F>
void ReadNumbered(int fd, F each) {
    alignas(8) char buf[4096];
    for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;)
        for (long pos = 0; pos < n;) {
            const auto* e = reinterpret_cast<const Dirent64*>(buf + pos);
            pos += e->d_reclen;
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') each(e->d_name);
        }
}

// Returns the descriptors listed (those of the processes we may see).
inline long ListProcFds() {
    long descriptors = 0;
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    ReadNumbered(proc, [&](const char* pid) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/proc/%s/fd", pid);
        const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ReadNumbered(fd, [&](const char*) { ++descriptors; });
        close(fd);
    });
    close(proc);
    return descriptors;
}

}  // namespace bench

#endif
