// SPDX-License-Identifier: MIT
#include "state_store.h"

#include "com_numbers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace comnumbers {
namespace {

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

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

void NoAlarm(int) {}

}  // namespace

bool ReadStateFile(const std::string& path, std::string& text, std::string& err) {
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        err = Why(path);
        return false;
    }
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
    // flock waits as long as another holds it; an alarm ends a wait that
    // would outlast udev's patience with us.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = NoAlarm;
    sigaction(SIGALRM, &sa, &old);
    alarm(static_cast<unsigned>(waitSeconds));
    const int locked = flock(dirFd_, LOCK_EX);
    const int lockErrno = errno;
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);
    errno = lockErrno;
    if (locked != 0) return err = Why("lock " + dir), false;
    return true;
}

bool StateStore::Read(std::string& text, std::string& err) {
    text.clear();
    const int fd = openat(dirFd_, kStateName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        return err = Why(kStateName), false;
    }
    const bool ok = ReadFd(fd, text, err);
    close(fd);
    return ok;
}

void StateStore::KeepDamaged() {
    const std::string kept = std::string(kStateName) + ".damaged";
    renameat(dirFd_, kStateName, dirFd_, kept.c_str());
}

bool StateStore::Write(const std::string& text, std::string& err) {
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
    if (renameat(dirFd_, temp.c_str(), dirFd_, kStateName) != 0) {
        err = Why("rename " + temp);
        unlinkat(dirFd_, temp.c_str(), 0);
        return false;
    }
    fsync(dirFd_);  // the rename itself on disk
    return true;
}

}  // namespace comnumbers
