// SPDX-License-Identifier: MIT
// The trace's file on Linux: opened as a careful tool opens a file it is
// given, and written to by one write(2) a line (trace.h tells why).
#include "trace_sink.h"

#include "deadline.h"
#include "no_sigpipe.h"
#include "trace.h"

#include <cerrno>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace serial::posix::trace_detail {
namespace {

int gFd = -1;
// A FIFO or a socket, whose reader may go: a write there raises SIGPIPE.
bool gPipe = false;

// How long one line may wait for room, in all. A reader that takes nothing
// for this long has stopped (a pager held, a terminal stopped by ^S, a
// reader gone to sleep), not slowed down: a slow disk or a busy reader
// takes a line in microseconds. And each serial call waits for its own line:
// the time-outs the ports are given are of this order (the CLI's read waits
// 100 ms by default), so a longer wait would be seen in every call.
constexpr int kLineWaitMs = 100;

// Never waits: O_NONBLOCK makes a FIFO with no reader fail at once (ENXIO)
// instead of holding the program's first serial call until one comes, and
// stays on, so that a reader that stops reading cannot hold a call either.
constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Whether `path` names something in a directory that everyone may write to
// and only an entry's owner may clear (the sticky bit, as /tmp): there any
// user may have put a file or a link at the name before us.
bool InSharedDirectory(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

// Why a path opened with ENXIO: a FIFO no one reads, or a device node
// with no device behind it (or a socket, which open(2) never takes).
std::string NoOneThere(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return std::strerror(ENXIO);
    if (S_ISFIFO(st.st_mode)) return "a FIFO that nobody reads";
    if (S_ISSOCK(st.st_mode)) return "a socket, not a file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node with no device behind it";
    return std::strerror(ENXIO);
}

std::string OwnedBy(const char* what, uid_t uid, const char* refused) {
    return std::string(what) + " owned by uid " + std::to_string(uid) + ", " + refused;
}

// "-": standard error. A FIFO or a terminal there is opened once more, a
// description of our own, so that it can be non-blocking without making
// the one we share with the shell and the other programs so. Where that
// cannot be done (no /proc), it is written as it is, and a reader that
// stops reading may hold a line.
int OpenStandardError() {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        const int fd = open("/proc/self/fd/2", kFlags);
        if (fd >= 0) return fd;
    }
    return STDERR_FILENO;
}

// The trace's file, opened once, as a careful tool opens a file it is
// given. Another user may have put something at the name first: in /tmp
// and its like, and anywhere when we are root, whom a link could send to
// any file there is. There a link is followed only when it is ours or
// root's, and a file that exists is taken only when it is ours and has no
// other name (a hard link to a file of ours is a link too). A file that
// does not exist is made by us alone (O_EXCL: never through a link, never
// one that someone made in between), readable by the user alone, since it
// holds what the port carried. What is opened must take lines as a file
// does: a regular file, a FIFO someone reads, or a character device such
// as a terminal; a directory, socket or block device is refused.
int OpenTrace(const char* path, std::string& why) {
    if (std::strcmp(path, "-") == 0) return OpenStandardError();
    const uid_t me = geteuid();
    const bool guarded = me == 0 || InSharedDirectory(path);
    int fd = open(path, kFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, kFlags | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) fd = open(path, kFlags | O_NOFOLLOW);
    }
    struct stat st;
    if (fd < 0 && errno == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (guarded && st.st_uid != me && st.st_uid != 0) {
            why = OwnedBy("a symbolic link", st.st_uid, "not followed");
            return -1;
        }
        fd = open(path, kFlags);  // to what exists: nothing is made through a link
    }
    if (fd < 0) {
        why = errno == ENXIO ? NoOneThere(path) : std::strerror(errno);
        return -1;
    }
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        why = "neither a file, a FIFO nor a terminal";
        return -1;
    }
    if (guarded && S_ISREG(st.st_mode) && (st.st_uid != me || st.st_nlink > 1)) {
        close(fd);
        why = st.st_uid != me ? OwnedBy("a file", st.st_uid, "not ours")
                              : "a file with " + std::to_string(st.st_nlink) + " names, not ours alone";
        return -1;
    }
    return fd;
}

// Writes a whole line, waiting for room at most until `deadline`; ends the
// trace when it cannot.
void WriteLine(const char* p, std::size_t n, Deadline deadline) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = write(gFd, p + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ms = deadline.PollMs();
            if (ms == 0) {
                // A slow reader still takes bytes: what is known is only that this
                // line found no room in time, not that nothing was taken.
                Stop(std::string("a line found no room for ") + std::to_string(kLineWaitMs) +
                     " ms (its reader is too slow or stopped)");
                return;
            }
            pollfd room{gFd, POLLOUT, 0};
            if (poll(&room, 1, ms) < 0 && errno != EINTR) {
                Stop(std::strerror(errno));
                return;
            }
        } else {
            Stop(std::strerror(w < 0 ? errno : EIO));
            return;
        }
    }
}

std::mutex gStartMutex;

}  // namespace

StartLock::StartLock() { gStartMutex.lock(); }
StartLock::~StartLock() { gStartMutex.unlock(); }

// Standard error may be the trace's own pipe, whose reader has gone
// (SIGPIPE is held back) or stopped reading: then the words are dropped
// after the wait a line is given, rather than holding the call for ever.
void Say(const std::string& text) {
    const NoSigpipe held;
    const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (poll(&room, 1, kLineWaitMs) == 1 && (room.revents & POLLOUT))
        (void)!write(STDERR_FILENO, line.data(), line.size());
}

bool OpenSink(const char* path, std::string& why) {
    gFd = OpenTrace(path, why);
    if (gFd < 0) return false;
    struct stat st;
    gPipe = fstat(gFd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    return true;
}

void WriteSink(const char* p, std::size_t n) {
    std::optional<NoSigpipe> held;
    if (gPipe) held.emplace();
    WriteLine(p, n, Deadline::In(kLineWaitMs));
}

}  // namespace serial::posix::trace_detail
