// SPDX-License-Identifier: MIT
#include "state_store.h"

#include "com_numbers.h"

#include <cerrno>
#include <algorithm>
#include <ctime>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace comnumbers {
namespace {

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Why `name` in `dirFd` could not be opened: what it is where it is no
// regular file (a socket or a device gives errors that name neither).
std::string WhyNotOpened(int dirFd, const char* name, const std::string& what) {
    const int saved = errno;
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        const char* kind = S_ISSOCK(st.st_mode)  ? "a socket"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                           : S_ISLNK(st.st_mode)  ? "a symlink"
                           : S_ISDIR(st.st_mode)  ? "a directory"
                                                  : "no file of any kind it knows";
        return what + ": not a regular file (" + kind + ")";
    }
    errno = saved;
    return Why(what);
}

bool ReadFd(int fd, std::string& text, std::string& err) {
    struct stat st;
    if (fstat(fd, &st) != 0) return err = Why("fstat"), false;
    if (!S_ISREG(st.st_mode)) return err = "not a regular file", false;
    if (static_cast<std::size_t>(st.st_size) > kMaxStateSize) return err = "larger than any record", false;
    text.clear();
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return err = Why("read"), false;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxStateSize) return err = "larger than any record", false;
    }
    return true;
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The numbers N of the damaged records kept as com-numbers.damaged.N, lowest first.
std::vector<unsigned long> KeptNumbers(int dirFd) {
    std::vector<unsigned long> kept;
    const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0) close(fd);
        return kept;
    }
    const std::string prefix = std::string(kStateName) + ".damaged.";
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name, n = name.substr(std::min(name.size(), prefix.size()));
        if (name.compare(0, prefix.size(), prefix) != 0 || n.empty() || n.size() > 9 || n[0] == '0' ||
            n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        kept.push_back(std::stoul(n));
    }
    closedir(d);
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Copies the record to `aside` (a new file, on disk), for a file system
// without hard links.
bool CopyRecord(int dirFd, const std::string& aside) {
    const int in = openat(dirFd, kStateName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return false;
    const int out = openat(dirFd, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = out >= 0;
    char buf[65536];
    for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        for (ssize_t done = 0; ok && n > 0 && done < n;) {
            const ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        ok = ok && n > 0;
    }
    ok = ok && fsync(out) == 0;
    const int saved = errno;
    close(in);
    if (out >= 0) close(out);
    if (!ok && out >= 0) unlinkat(dirFd, aside.c_str(), 0);
    errno = saved;
    return ok;
}

// The number to keep the next damaged record under: one past the highest
// kept. Past the nine digits of a name of ours (a copy named .999999999),
// the copies are renumbered from 1 in their order, so that the numbers
// still tell their age; where that cannot be done, the lowest free number.
unsigned long NextKept(int dirFd, std::vector<unsigned long>& numbers, std::string& told) {
    if (numbers.empty()) return 1;
    if (numbers.back() < 999999999ul) return numbers.back() + 1;
    const std::string prefix = std::string(kStateName) + ".damaged.";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const unsigned long to = i + 1;
        if (numbers[i] == to) continue;
        if (renameat(dirFd, (prefix + std::to_string(numbers[i])).c_str(), dirFd, (prefix + std::to_string(to)).c_str()) != 0)
            break;
        numbers[i] = to;
    }
    std::sort(numbers.begin(), numbers.end());
    told = "the kept ones renumbered from " + prefix + "1 (the highest number was taken), ";
    if (numbers.back() < 999999999ul) return numbers.back() + 1;
    unsigned long n = 1;
    for (unsigned long k : numbers) {
        if (k != n) break;
        ++n;
    }
    return n;
}

// Keeps the record, damaged, beside the new one as com-numbers.damaged.N,
// and the kept ones to their bound. False where it cannot be kept for want
// of room (the record is then left as it was, as a failed write leaves it).
bool KeepDamaged(int dirFd, std::string& kept, std::string& err) {
    // Only now that the new record is on disk: the damaged one moves aside.
    // Linked, not moved: the record stays in place until the new one
    // replaces it, so that a helper killed in between leaves a record.
    // Each under a name of its own, one past the highest kept, so that
    // damage that comes again (an older version's own, after a downgrade)
    // never takes the place of the copy one would go back to.
    std::vector<unsigned long> numbers = KeptNumbers(dirFd);
    kept.clear();
    const unsigned long next = NextKept(dirFd, numbers, kept);
    const std::string aside = std::string(kStateName) + ".damaged." + std::to_string(next);
    if (linkat(dirFd, kStateName, dirFd, aside.c_str(), 0) == 0) {
        kept += "the damaged one kept as " + aside;
    } else if (errno == ENOENT) {
        kept += "the damaged one was gone already";
        return true;
    } else if ((errno == EPERM || errno == EOPNOTSUPP) && CopyRecord(dirFd, aside)) {
        // A file system without hard links (vfat): a copy keeps it as well.
        kept += "the damaged one kept as " + aside + " (copied: no hard links here)";
    } else {
        // A full disk (a link takes an inode on tmpfs) or any other failure:
        // a damaged record is never replaced before a copy of it is kept.
        err = "the damaged record cannot be kept as " + aside + ": " + std::strerror(errno);
        return false;
    }
    // Bounded: the oldest one kept (the nearest to what the record held
    // before its damage began) and the newest ones. A name that is a
    // directory is no copy of ours and is left alone; a copy that cannot be
    // removed does not count against those that can, so that at most
    // kMaxKeptDamaged removable copies stay.
    const std::string prefix = std::string(kStateName) + ".damaged.";
    numbers.push_back(next);
    std::sort(numbers.begin(), numbers.end());
    std::vector<unsigned long> copies;
    for (unsigned long n : numbers) {
        struct stat st;
        if (fstatat(dirFd, (prefix + std::to_string(n)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            copies.push_back(n);
    }
    std::size_t newest = 0;  // removable ones kept from the newest down
    for (std::size_t i = copies.size(); i-- > 1;) {
        if (copies[i] == next || newest < kMaxKeptDamaged - 1) {
            ++newest;
            continue;
        }
        const std::string old = prefix + std::to_string(copies[i]);
        if (unlinkat(dirFd, old.c_str(), 0) == 0) kept += ", the older " + old + " removed";
        else kept += ", the older " + old + " could not be removed (" + std::strerror(errno) + ")";
    }
    return true;
}

}  // namespace

bool ReadStateFile(const std::string& path, std::string& text, bool& found, std::string& err) {
    text.clear();
    found = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        err = WhyNotOpened(AT_FDCWD, path.c_str(), path);
        return false;
    }
    found = true;
    const bool ok = ReadFd(fd, text, err);
    close(fd);
    return ok;
}

StateStore::~StateStore() {
    if (dirFd_ >= 0) close(dirFd_);  // the lock goes with it
}

bool StateStore::Open(const std::string& dir, bool create, int waitSeconds, std::string& err) {
    if (create && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return err = Why("mkdir " + dir), false;
    dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dirFd_ < 0 && errno == ENOENT) return err = dir + " is missing (is /var mounted yet?)", false;
    if (dirFd_ < 0) return err = Why(dir), false;
    struct stat st;
    if (fstat(dirFd_, &st) != 0) return err = Why(dir), false;
    // Only root may have put anything there: another writer could swap the record.
    if (st.st_uid != geteuid() || (st.st_mode & 022)) return err = dir + " is not root's alone", false;
    // Tried until a deadline that ends a wait before it outlasts udev's
    // patience with us. Pauses of 1 to 5 ms: a writer holds it a few ms, and
    // longer pauses leave it free while 32 workers at boot sleep.
    const double deadline = Now() + waitSeconds;
    for (long pauseUs = 1000;; pauseUs = std::min(pauseUs * 2, 5000L)) {
        if (flock(dirFd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return err = Why("lock " + dir), false;
        if (Now() >= deadline)
            return err = "lock " + dir + ": another writer held it for " + std::to_string(waitSeconds) + " s", false;
        usleep(static_cast<useconds_t>(pauseUs));
    }
}

bool StateStore::Read(std::string& text, bool& found, std::string& err, bool* tooLarge) {
    text.clear();
    found = false;
    if (tooLarge) *tooLarge = false;
    const int fd = openat(dirFd_, kStateName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        return err = WhyNotOpened(dirFd_, kStateName, kStateName), false;
    }
    found = true;
    bool ok = ReadFd(fd, text, err);
    struct stat st;
    if (!ok && tooLarge && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) > kMaxStateSize) {
        text.clear();
        *tooLarge = ok = true;
    }
    close(fd);
    return ok;
}

bool StateStore::Write(const std::string& text, std::string& err, std::string* kept) {
    // Written in full under another name, on disk, then put in place with one rename.
    const std::string temp = std::string(kStateName) + ".new";
    unlinkat(dirFd_, temp.c_str(), 0);  // one left by a writer that died
    const int fd = openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return err = Why(temp), false;
    fchmod(fd, 0644);  // whatever the umask: every user's port list reads it
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = Why("write " + temp);
            close(fd);
            unlinkat(dirFd_, temp.c_str(), 0);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) {
        err = Why("fsync " + temp);
        close(fd);
        unlinkat(dirFd_, temp.c_str(), 0);
        return false;
    }
    close(fd);
    if (kept && !KeepDamaged(dirFd_, *kept, err)) {
        unlinkat(dirFd_, temp.c_str(), 0);
        return false;
    }
    if (renameat(dirFd_, temp.c_str(), dirFd_, kStateName) != 0) {
        err = Why("rename " + temp);
        unlinkat(dirFd_, temp.c_str(), 0);
        return false;
    }
    fsync(dirFd_);  // the rename itself on disk
    return true;
}

}  // namespace comnumbers
