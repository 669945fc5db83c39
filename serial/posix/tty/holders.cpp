// SPDX-License-Identifier: MIT
#include "holders.h"
#include "dev_mounts.h"
#include "linux_dirent.h"
#include "proc_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace serial::tty {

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
    int fd() const { return fd_; }
    // The name of the entry Next() returned last.
    const char* name() const { return name_; }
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
            if (!*s) {
                name_ = e->d_name;
                return n;
            }
        }
    }

private:
    int fd_;
    const char* name_ = "";
    alignas(8) char buf_[4096];
    long len_ = 0, pos_ = 0;
};

// A small /proc file into buf; its length, or -1 if unreadable.
ssize_t ReadSmall(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, buf, size);
    close(fd);
    return n;
}

// The pty index a master descriptor stands for, or -1.
long MasterIndex(long pid, long fd) {
    char path[64], info[512];
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%ld", pid, fd);
    const ssize_t n = ReadSmall(path, info, sizeof info);
    return n < 0 ? -1 : TtyIndexFromFdinfo(info, static_cast<size_t>(n));
}

long ParentOf(long pid) {
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const ssize_t n = ReadSmall(path, stat, sizeof stat);
    return n < 0 ? 0 : ParentFromStat(stat, static_cast<size_t>(n));
}

// The mount namespace of a process, as its /proc link reads; false if unseen.
bool MountNamespace(const char* pidDir, char* out, size_t size) {
    char path[96];
    std::snprintf(path, sizeof path, "%s/ns/mnt", pidDir);
    const ssize_t n = readlink(path, out, size - 1);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// The nodes below our /dev that descriptors' links name, each stat()ed once
// per look. A link's text is the path from our root to the file as it stands
// now (renamed or removed since the open, it reads so). For a holder in our
// mount namespace, on a name with no stacked mounts, that path leads us to
// the very node the holder has open, so one stat() answers for every
// descriptor with that text, in every such process. Holders of another
// namespace (a container, a test's private /dev/pts) read paths from their
// own root, and are stat()ed one descriptor at a time.
class OurDevNodes {
public:
    // The node `text` names for every holder in our namespace, or nullptr
    // where a look at the descriptor itself is needed.
    const struct stat* Find(const char* text, size_t len) {
        if (len >= kLongest || !LinkNamesOurDev(text, len)) return nullptr;
        for (int i = 0; i < n_; ++i)
            if (entries_[i].len == len && std::memcmp(entries_[i].text, text, len) == 0)
                return entries_[i].ok ? &entries_[i].st : nullptr;
        if (!mountsRead_) {
            mountsRead_ = true;
            mounts_.Load();
        }
        if (n_ == kMax || !mounts_.Plain(text, len)) return nullptr;
        Entry& e = entries_[n_++];
        std::memcpy(e.text, text, len);
        e.len = len;
        // The node itself, as the descriptor is: not what a symlink there names.
        e.ok = lstat(text, &e.st) == 0;
        return e.ok ? &e.st : nullptr;
    }

private:
    static constexpr int kMax = 24;
    static constexpr size_t kLongest = 64;
    struct Entry {
        char text[kLongest];
        size_t len;
        bool ok;
        struct stat st;
    };
    Entry entries_[kMax];
    int n_ = 0;
    DevMounts mounts_;
    bool mountsRead_ = false;
};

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
    // Texts are paths from our root, and from the namespace's root where ours
    // does not reach: ours must be that root for a text to mean to us what it
    // means to the holder. In a chroot it is not; root can tell so by init's
    // root, a user cannot.
    char ourNs[64];
    struct stat ourRoot, initRoot;
    const bool knowOurNs = MountNamespace("/proc/self", ourNs, sizeof ourNs) && stat("/", &ourRoot) == 0 &&
                           (stat("/proc/1/root", &initRoot) != 0 ||
                            (initRoot.st_dev == ourRoot.st_dev && initRoot.st_ino == ourRoot.st_ino));
    OurDevNodes ourNodes;
    for (long pid; (pid = proc.Next()) >= 0;) {
        char dir[64];
        const int dirLen = std::snprintf(dir, sizeof dir, "/proc/%ld", pid);
        std::snprintf(dir + dirLen, sizeof dir - dirLen, "/fd");
        NumberedEntries fds(dir);
        if (!fds.ok()) continue;  // not ours to see
        dir[dirLen] = '\0';
        int sharesOurNs = -1;  // asked at the first descriptor below a /dev
        bool holds = false, master = false;
        for (long fd; (fd = fds.Next()) >= 0;) {
            char target[256];
            // The link's text never asks the file's filesystem; a stat of a
            // file on a network filesystem whose server is gone would wait.
            const ssize_t len = readlinkat(fds.fd(), fds.name(), target, sizeof target - 1);
            if (len < 0 || !LinkBelowADev(target, static_cast<size_t>(len))) continue;
            target[len] = '\0';
            if (sharesOurNs < 0) {
                char ns[64];
                sharesOurNs = knowOurNs && MountNamespace(dir, ns, sizeof ns) && std::strcmp(ns, ourNs) == 0;
            }
            const struct stat* known = sharesOurNs ? ourNodes.Find(target, static_cast<size_t>(len)) : nullptr;
            struct stat own;
            if (!known) {
                if (fstatat(fds.fd(), fds.name(), &own, 0) != 0) continue;
                known = &own;
            }
            const struct stat& st = *known;
            if (!S_ISCHR(st.st_mode)) continue;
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

}  // namespace serial::tty
