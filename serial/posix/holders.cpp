// SPDX-License-Identifier: MIT
#include "holders.h"
#include "linux_dirent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace posix_serial {

namespace {

// Like the rest of the port table's calls this allocates nothing: /proc is
// read with getdents64 and read() into buffers on the stack.

constexpr unsigned kPtySlaveMajorFirst = 136, kPtySlaveMajorLast = 143;
constexpr unsigned kPtmxMajor = 5, kPtmxMinor = 2;
constexpr int kMaxTracked = 64;  // holders and master holders followed at most

// The numeric entries of a /proc directory, one after another.
class NumberedEntries {
public:
    explicit NumberedEntries(const char* path) : fd_(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~NumberedEntries() {
        if (fd_ >= 0) close(fd_);
    }
    NumberedEntries(const NumberedEntries&) = delete;
    NumberedEntries& operator=(const NumberedEntries&) = delete;
    bool ok() const { return fd_ >= 0; }
    // The next entry that is a number, or -1 at the end.
    long Next() {
        for (;;) {
            if (pos_ >= len_) {
                len_ = syscall(SYS_getdents64, fd_, buf_, sizeof buf_);
                pos_ = 0;
                if (len_ <= 0) return -1;
            }
            const auto* e = reinterpret_cast<const LinuxDirent64*>(buf_ + pos_);
            pos_ += e->d_reclen;
            long n = 0;
            const char* s = e->d_name;
            if (!*s) continue;
            for (; *s >= '0' && *s <= '9'; ++s) n = n * 10 + (*s - '0');
            if (!*s) return n;
        }
    }

private:
    int fd_;
    alignas(8) char buf_[4096];
    long len_ = 0, pos_ = 0;
};

// A small /proc file into buf, ended by a zero byte; false if unreadable.
bool ReadSmall(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0) return false;
    buf[n] = '\0';
    return true;
}

// The pty index a master descriptor stands for, or -1.
long MasterIndex(long pid, long fd) {
    char path[64], info[512];
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%ld", pid, fd);
    if (!ReadSmall(path, info, sizeof info)) return -1;
    const char* at = std::strstr(info, "tty-index:");
    long index = -1;
    return at && std::sscanf(at, "tty-index: %ld", &index) == 1 ? index : -1;
}

long ParentOf(long pid) {
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (!ReadSmall(path, stat, sizeof stat)) return 0;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const char* close = std::strrchr(stat, ')');
    long ppid = 0;
    return close && std::sscanf(close + 1, " %*c %ld", &ppid) == 1 ? ppid : 0;
}

}  // namespace

bool IsPtySlave(dev_t rdev) { return major(rdev) >= kPtySlaveMajorFirst && major(rdev) <= kPtySlaveMajorLast; }

int OtherHolders(const struct stat& node, pid_t* out, int max) {
    const dev_t rdev = node.st_rdev;
    const bool pty = IsPtySlave(rdev);
    const long ptyIndex = pty ? static_cast<long>((major(rdev) - kPtySlaveMajorFirst) * 256 + minor(rdev)) : -1;
    const long self = static_cast<long>(getpid());

    long holders[kMaxTracked], masters[kMaxTracked];
    int nHolders = 0, nMasters = 0;
    bool overflow = false;
    NumberedEntries proc("/proc");
    if (!proc.ok()) return 0;
    for (long pid; (pid = proc.Next()) >= 0;) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/proc/%ld/fd", pid);
        NumberedEntries fds(dir);
        if (!fds.ok()) continue;  // not ours to see
        bool holds = false, master = false;
        for (long fd; (fd = fds.Next()) >= 0;) {
            char path[96], target[256];
            std::snprintf(path, sizeof path, "/proc/%ld/fd/%ld", pid, fd);
            // The link's text never asks the file's filesystem; a stat of a
            // file on a network filesystem whose server is gone would wait.
            // A node below /dev, ours or a chroot's (/srv/x/dev/ttyUSB0).
            const ssize_t len = readlink(path, target, sizeof target - 1);
            if (len < 5) continue;
            target[len] = '\0';
            if (!std::strstr(target, "/dev/")) continue;
            struct stat st;
            if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            if (st.st_rdev == rdev && (!pty || st.st_dev == node.st_dev)) holds = true;
            if (pty && major(st.st_rdev) == kPtmxMajor && minor(st.st_rdev) == kPtmxMinor &&
                MasterIndex(pid, fd) == ptyIndex)
                master = true;
        }
        if (master) {
            if (nMasters < kMaxTracked) masters[nMasters++] = pid;
        }
        if (holds && pid != self) {
            if (nHolders < kMaxTracked) holders[nHolders++] = pid;
            else overflow = true;
        }
    }

    int found = 0;
    for (int i = 0; i < nHolders; ++i) {
        bool farEnd = false;
        for (long p = holders[i]; p > 1 && !farEnd; p = ParentOf(p))
            for (int m = 0; m < nMasters; ++m) farEnd = farEnd || masters[m] == p;
        if (farEnd) continue;
        if (found < max) out[found] = static_cast<pid_t>(holders[i]);
        ++found;
    }
    if (overflow && found == 0) {  // too many to follow: held, to be safe, by one we cannot name
        if (max > 0) out[0] = 0;
        return 1;
    }
    return found;
}

bool HeldByAnotherProcess(const struct stat& node) { return OtherHolders(node, nullptr, 0) > 0; }

}  // namespace posix_serial
