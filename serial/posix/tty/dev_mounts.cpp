// SPDX-License-Identifier: MIT
#include "dev_mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace serial::tty {

namespace {

bool Octal(char c) { return c >= '0' && c <= '7'; }

// The mount point (the fifth field) of a mountinfo line, its \ooo escapes
// undone, into out; its length, or -1 if it does not fit.
long MountPoint(const char* line, const char* end, char* out, size_t size) {
    const char* p = line;
    for (int field = 0; field < 4; ++field) {
        while (p < end && *p != ' ') ++p;
        if (p < end) ++p;
    }
    size_t n = 0;
    while (p < end && *p != ' ') {
        char c = *p++;
        // The kernel writes a space, tab, line end and backslash as \ooo; a
        // backslash before anything else is itself.
        if (c == '\\' && end - p >= 3 && Octal(p[0]) && Octal(p[1]) && Octal(p[2])) {
            c = static_cast<char>(((p[0] - '0') & 3) * 64 + (p[1] - '0') * 8 + (p[2] - '0'));
            p += 3;
        }
        if (n + 1 >= size) return -1;
        out[n++] = c;
    }
    out[n] = '\0';
    return static_cast<long>(n);
}

bool BelowDev(const char* path, size_t len) {
    return len >= 4 && std::memcmp(path, "/dev", 4) == 0 && (len == 4 || path[4] == '/');
}

ssize_t ReadFd(void* source, char* buf, size_t size) { return read(*static_cast<int*>(source), buf, size); }

}  // namespace

bool DevMounts::Load() {
    n_ = 0;
    whole_ = false;
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool loaded = LoadFrom(ReadFd, &fd);
    close(fd);
    return loaded;
}

bool DevMounts::LoadFrom(ReadFn readFn, void* source) {
    n_ = 0;
    whole_ = false;
    char buf[8192];
    size_t have = 0;
    bool fits = true;
    for (;;) {
        const ssize_t got = readFn(source, buf + have, sizeof buf - have);
        if (got < 0) {
            fits = false;
            break;
        }
        have += static_cast<size_t>(got);
        const char* line = buf;
        const char* const end = buf + have;
        for (const char* nl; (nl = static_cast<const char*>(std::memchr(line, '\n', end - line)));
             line = nl + 1) {
            char point[kLongest];
            const long len = MountPoint(line, nl, point, sizeof point);
            if (len < 0) {
                // Too long to keep: harmless unless it is below /dev.
                fits = fits && std::memcmp(point, "/dev", 4) != 0;
                continue;
            }
            if (!BelowDev(point, static_cast<size_t>(len))) continue;
            if (n_ == kMax) {
                fits = false;
                continue;
            }
            std::memcpy(points_[n_], point, static_cast<size_t>(len) + 1);
            lengths_[n_++] = static_cast<size_t>(len);
        }
        const size_t rest = static_cast<size_t>(end - line);
        if (got == 0) {
            fits = fits && rest == 0;
            break;
        }
        if (rest == sizeof buf) {  // one line longer than the buffer
            fits = false;
            break;
        }
        std::memmove(buf, line, rest);
        have = rest;
    }
    whole_ = fits;
    return whole_;
}

bool DevMounts::Plain(const char* path, size_t len) const {
    if (!whole_) return false;
    for (int i = 0; i < n_; ++i) {
        const size_t n = lengths_[i];
        if (n > len || std::memcmp(points_[i], path, n) != 0) continue;
        if (n == len) return false;          // a mount on the name itself
        if (path[n] != '/') continue;        // /dev/pts is not on the way to /dev/ptsx
        for (int j = i + 1; j < n_; ++j)     // a second mount on the same point
            if (lengths_[j] == n && std::memcmp(points_[j], path, n) == 0) return false;
    }
    return true;
}

}  // namespace serial::tty
