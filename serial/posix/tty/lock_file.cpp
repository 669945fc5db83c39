// SPDX-License-Identifier: MIT
#include "lock_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serial::tty {

namespace {

constexpr const char* kDefaultDir = "/var/lock";
char gDir[200] = "/var/lock";
std::atomic<unsigned> gSequence{0};

// Opens the lock file for reading only if it is a regular file. Anyone may
// put anything under a lock file's name in the sticky lock directory: a FIFO
// would block a plain open for ever, and opening a device node would raise
// its lines. So the name is first opened as a path only, which opens nothing,
// and what it is checked on that; the file is then opened through that path
// descriptor, so it is the very file checked. -1 with errno 0: there, but
// not a regular file.
int OpenRegular(const char* path) {
    const int at = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) return -1;
    struct stat st;
    int fd = -1;
    if (fstat(at, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = 0;
    } else {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
        fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // No /proc: by its name once more, with the checks the open allows.
            fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            struct stat now;
            if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
                close(fd);
                fd = -1;
                errno = 0;
            }
        }
    }
    const int saved = errno;
    close(at);
    errno = saved;
    return fd;
}

// A file of our own in the lock directory, not yet under any name, holding
// our PID: made as an unnamed file where the filesystem can (nobody can plant
// anything in its way), else under a random name that must be new. Returns
// its descriptor, and in `temp` the name to remove again, empty if none.
int MakeOwnLockFile(char* temp, size_t size) {
    temp[0] = '\0';
    int fd = open(gDir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        unsigned long long r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
            r = (static_cast<unsigned long long>(getpid()) << 32) ^ gSequence.fetch_add(1) ^
                static_cast<unsigned long long>(clock());
        const int n = std::snprintf(temp, size, "%s/LTMP.%016llx", gDir, r);
        if (n < 0 || static_cast<size_t>(n) >= size) break;
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) break;  // a directory we may not write, or none
    }
    if (fd < 0) {
        temp[0] = '\0';
        return -1;
    }
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    if (write(fd, text, static_cast<size_t>(len)) != len || fchmod(fd, 0644) != 0) {
        close(fd);
        if (temp[0]) unlink(temp);
        temp[0] = '\0';
        return -1;
    }
    return fd;
}

// Gives the file of MakeOwnLockFile the lock file's name; fails with EEXIST
// while any file has that name.
int LinkOwnLockFile(int fd, const char* temp, const char* lockPath) {
    if (temp[0]) return link(temp, lockPath);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, lockPath, AT_SYMLINK_FOLLOW);
}

}  // namespace

pid_t ParseLockPid(const char* buf, size_t size) {
    const ssize_t len = static_cast<ssize_t>(size);
    // Four bytes that are not all digits, blanks and line ends are the binary
    // form: its low byte may well be an ASCII digit, but a PID has high bytes
    // of 0, never a digit.
    bool text = true;
    for (ssize_t i = 0; i < len && i < 4; ++i)
        text = text && ((buf[i] >= '0' && buf[i] <= '9') || buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n' ||
                        buf[i] == '\r');
    if (len == 4 && !text) {
        int binary;
        std::memcpy(&binary, buf, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    ssize_t i = 0;
    while (i < len && (buf[i] == ' ' || buf[i] == '\t')) ++i;
    long pid = 0;
    ssize_t digits = 0;
    for (; i < len && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i, ++digits) pid = pid * 10 + (buf[i] - '0');
    if (digits > 0 && (i == len || buf[i] == '\n' || buf[i] == '\r' || buf[i] == ' ')) return static_cast<pid_t>(pid);
    return 0;
}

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
    const int fd = OpenRegular(lockPath);
    if (fd < 0) {
        // There but not ours to read, or not a file: held. No such file, or no
        // lock directory we may look into: nothing holds the port by a lock file.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) info.state = LockState::Unreadable;
        if (errno == EACCES) {
            struct stat st;
            if (lstat(lockPath, &st) == 0) info.state = LockState::Unreadable;
        }
        return info;
    }
    char buf[64];
    const ssize_t len = read(fd, buf, sizeof buf);
    close(fd);
    info.pid = len > 0 ? ParseLockPid(buf, static_cast<size_t>(len)) : 0;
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
    // Written whole before it has the lock file's name, so no one ever reads half of it.
    const int fd = MakeOwnLockFile(temp, sizeof temp);
    if (fd < 0) return TakeResult::NotUsed;  // a directory we may not write, or none

    TakeResult result = TakeResult::Refused;
    // Linking fails while any lock file is there, so two takers never both win.
    // Between removing a stale lock and linking ours another taker may slip in;
    // the flock already held keeps the port itself safe then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (LinkOwnLockFile(fd, temp, lockPath) == 0) {
            struct stat st;
            if (fstat(fd, &st) == 0) {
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
        // Stale, or left by an earlier process that had our PID. Another
        // user's stale lock cannot be removed in the sticky lock directory;
        // it keeps nobody out, so the port is ours without a lock file then.
        if (unlink(lockPath) != 0 && errno != ENOENT) {
            result = TakeResult::NotUsed;
            break;
        }
    }
    close(fd);
    if (temp[0]) unlink(temp);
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

}  // namespace serial::tty
