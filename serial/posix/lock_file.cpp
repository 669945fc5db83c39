// SPDX-License-Identifier: MIT
#include "lock_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix_serial {

namespace {

constexpr const char* kDefaultDir = "/var/lock";
char gDir[200] = "/var/lock";
std::atomic<unsigned> gSequence{0};

// The PID a lock file names: ASCII (the usual "%10d\n", or a first line of
// digits, as Qt writes it) or the old binary int of 4 bytes; 0 if none.
pid_t ParsePid(const char* buf, ssize_t len) {
    ssize_t i = 0;
    while (i < len && (buf[i] == ' ' || buf[i] == '\t')) ++i;
    long pid = 0;
    ssize_t digits = 0;
    for (; i < len && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i, ++digits) pid = pid * 10 + (buf[i] - '0');
    if (digits > 0 && (i == len || buf[i] == '\n' || buf[i] == '\r' || buf[i] == ' ')) return static_cast<pid_t>(pid);
    if (digits == 0 && len == 4) {
        int binary;
        std::memcpy(&binary, buf, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    return 0;
}

}  // namespace

// "<dir>/LCK..<node>", the node named as minicom names it: its path below
// /dev with '/' as '_' (/dev/ttyUSB0 gives ttyUSB0, /dev/pts/3 pts_3), or the
// last part of a path elsewhere.
bool LockPathFor(const char* devicePath, char* out, size_t size) {
    const char* name = devicePath;
    if (std::strncmp(name, "/dev/", 5) == 0) {
        name += 5;
    } else if (const char* slash = std::strrchr(devicePath, '/')) {
        name = slash + 1;
    }
    if (!*name) return false;
    const int n = std::snprintf(out, size, "%s/LCK..%s", gDir, name);
    if (n <= 0 || static_cast<size_t>(n) >= size) return false;
    for (char* c = out + std::strlen(gDir) + 6; *c; ++c)
        if (*c == '/') *c = '_';
    return true;
}

LockInfo ReadLockAt(const char* lockPath) {
    LockInfo info;
    const int fd = open(lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // There but not ours to read: held. No such file, or no lock directory
        // we may look into: nothing holds the port by a lock file.
        struct stat st;
        if (lstat(lockPath, &st) == 0) info.state = LockState::Unreadable;
        return info;
    }
    char buf[64];
    const ssize_t len = read(fd, buf, sizeof buf);
    close(fd);
    info.pid = len > 0 ? ParsePid(buf, len) : 0;
    if (info.pid <= 0) {
        info.state = LockState::Unreadable;
        info.pid = 0;
    } else if (info.pid == getpid()) {
        info.state = LockState::HeldBySelf;
    } else if (kill(info.pid, 0) == 0 || errno == EPERM) {
        info.state = LockState::HeldByOther;
    } else {
        info.state = LockState::Free;  // its process is gone: stale
    }
    return info;
}

LockInfo ReadLock(const char* devicePath) {
    char lockPath[sizeof PortLock::path];
    if (!LockPathFor(devicePath, lockPath, sizeof lockPath)) return {};
    return ReadLockAt(lockPath);
}

TakeResult TakeLock(const char* devicePath, PortLock& lock) {
    lock = PortLock{};
    char lockPath[sizeof lock.path], temp[sizeof lock.path];
    if (!LockPathFor(devicePath, lockPath, sizeof lockPath)) return TakeResult::NotUsed;
    const int n = std::snprintf(temp, sizeof temp, "%s/LTMP.%d.%u", gDir, static_cast<int>(getpid()),
                                gSequence.fetch_add(1));
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp) return TakeResult::NotUsed;

    // Written whole under a name of our own, so no one ever reads half of it.
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return TakeResult::NotUsed;  // a directory we may not write, or none
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = write(fd, text, static_cast<size_t>(len)) == len && fchmod(fd, 0644) == 0;
    close(fd);
    if (!written) {
        unlink(temp);
        return TakeResult::NotUsed;
    }

    TakeResult result = TakeResult::Refused;
    // Linking fails while any lock file is there, so two takers never both win.
    // Between removing a stale lock and linking ours another taker may slip in;
    // the flock already held keeps the port itself safe then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (link(temp, lockPath) == 0) {
            struct stat st;
            if (stat(lockPath, &st) == 0) {
                std::memcpy(lock.path, lockPath, sizeof lock.path);
                lock.dev = st.st_dev;
                lock.ino = st.st_ino;
                lock.owner = getpid();
            }
            result = TakeResult::Taken;
            break;
        }
        if (errno != EEXIST) {
            result = TakeResult::NotUsed;
            break;
        }
        if (KeepsUsOut(ReadLockAt(lockPath).state)) break;
        unlink(lockPath);  // stale, or left by an earlier process that had our PID
    }
    unlink(temp);
    return result;
}

void ReleaseLock(PortLock& lock) {
    if (lock.path[0] && lock.owner == getpid()) {
        struct stat st;
        if (lstat(lock.path, &st) == 0 && st.st_dev == lock.dev && st.st_ino == lock.ino) unlink(lock.path);
    }
    lock = PortLock{};
}

void OverrideLockDirectory(const char* dir) {
    std::snprintf(gDir, sizeof gDir, "%s", dir ? dir : kDefaultDir);
}

}  // namespace posix_serial
