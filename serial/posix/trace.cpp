// SPDX-License-Identifier: MIT
#include "trace.h"

#include "safe_text.h"
#include "win32_serial.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace serial::posix {
namespace trace_detail {
std::atomic<int> gState{-1};
}  // namespace trace_detail

namespace {

constexpr const char* kVariable = "TOLVO_SERIAL_TRACE";
// Room kept at a line's end for the mark of a cut and the newline.
constexpr std::size_t kTail = 8;
// Room kept after a write's or read's bytes for the rest of the line.
constexpr std::size_t kAfterBytes = 256;

int gFd = -1;
timespec gStart{};

// Straight to standard error, by one write: this runs inside serial calls,
// where no stream of the program's may be touched.
void Say(const std::string& text) {
    const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

// The trace's file, opened once. The path is the user's own choice and is
// followed as the user wrote it (a link too), but the open must never wait:
// O_NONBLOCK makes a FIFO with no reader fail at once (ENXIO) instead of
// stopping the program's first serial call until one comes. What is opened
// must take lines as a file does: a regular file, a FIFO someone reads, or a
// character device such as a terminal; a directory, socket or block device
// is refused. The file is made for the user alone, since it holds what the
// port carried.
int OpenTrace(const char* path, std::string& why) {
    if (std::strcmp(path, "-") == 0) return STDERR_FILENO;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        why = errno == ENXIO ? "a FIFO that nobody reads" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        why = "neither a file, a FIFO nor a terminal";
        return -1;
    }
    // From now on a line waits for a slow reader rather than being lost.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A trace that can no longer be written ends, told once; the calls go on.
void Stop(int error) {
    int on = 1;
    if (!trace_detail::gState.compare_exchange_strong(on, 0)) return;
    Say(std::string("the trace (") + kVariable + ") could not be written: " + std::strerror(error) +
        "; it ends here");
}

}  // namespace

bool trace_detail::Start() {
    static std::mutex m;
    std::lock_guard<std::mutex> hold(m);
    const int s = gState.load(std::memory_order_acquire);
    if (s >= 0) return s != 0;
    const char* path = std::getenv(kVariable);
    if (!path || !*path) {
        gState.store(0, std::memory_order_release);
        return false;
    }
    std::string why;
    gFd = OpenTrace(path, why);
    if (gFd < 0) {
        Say(std::string("no trace: ") + kVariable + "=" + text::SafeText(path) + " cannot be written (" + why + ")");
        gState.store(0, std::memory_order_release);
        return false;
    }
    clock_gettime(CLOCK_MONOTONIC, &gStart);
    gState.store(1, std::memory_order_release);
    return true;
}

const char* ErrorName(unsigned long code) {
    switch (code) {
        case ERROR_SUCCESS: return "ERROR_SUCCESS";
        case ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND";
        case ERROR_TOO_MANY_OPEN_FILES: return "ERROR_TOO_MANY_OPEN_FILES";
        case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
        case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
        case ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
        case ERROR_NOT_SUPPORTED: return "ERROR_NOT_SUPPORTED";
        case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
        case ERROR_INVALID_NAME: return "ERROR_INVALID_NAME";
        default: return "error";
    }
}

TraceLine::TraceLine(const char* kind, const char* call, int com) : errno_(errno) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long us = (now.tv_sec - gStart.tv_sec) * 1000000LL + (now.tv_nsec - gStart.tv_nsec) / 1000;
    // The milliseconds right-aligned, so that a file of them reads as a column.
    char ms[32];
    std::size_t n = 0;
    const long long whole = us / 1000, part = us % 1000;
    char digits[24];
    std::size_t d = 0;
    for (long long v = whole; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    for (std::size_t pad = d; pad < 6; ++pad) ms[n++] = ' ';
    while (d > 0) ms[n++] = digits[--d];
    ms[n++] = '.';
    ms[n++] = static_cast<char>('0' + part / 100);
    ms[n++] = static_cast<char>('0' + part / 10 % 10);
    ms[n++] = static_cast<char>('0' + part % 10);
    Put(ms, n);
    Text(" ").Text(kind).Text(" ").Text(call);
    if (com > 0) Text(" COM ").Number(static_cast<unsigned long long>(com));
}

TraceLine::~TraceLine() {
    if (cut_) {
        std::memcpy(buf_ + length_, " [cut]", 6);
        length_ += 6;
    }
    buf_[length_++] = '\n';
    for (std::size_t done = 0; done < length_;) {
        const ssize_t w = write(gFd, buf_ + done, length_ - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            Stop(w < 0 ? errno : EIO);
            break;
        }
    }
    errno = errno_;
}

void TraceLine::Put(const char* p, std::size_t n) {
    const std::size_t room = kMax - kTail - length_;
    if (n > room) {
        n = room;
        cut_ = true;
    }
    std::memcpy(buf_ + length_, p, n);
    length_ += n;
}

TraceLine& TraceLine::Text(std::string_view s) {
    Put(s.data(), s.size());
    return *this;
}

TraceLine& TraceLine::Outside(std::string_view s) { return Text(text::SafeText(s)); }

TraceLine& TraceLine::Number(unsigned long long n) {
    char digits[24];
    std::size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    char out[24];
    for (std::size_t k = 0; k < d; ++k) out[k] = digits[d - 1 - k];
    Put(out, d);
    return *this;
}

TraceLine& TraceLine::Hex(const void* bytes, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::size_t k = 0;
    for (; k < n && length_ + 3 + kAfterBytes <= kMax - kTail; ++k) {
        const char one[3] = {' ', kDigits[b[k] >> 4], kDigits[b[k] & 15]};
        // The first byte follows its ": " with no space of its own.
        if (k == 0)
            Put(one + 1, 2);
        else
            Put(one, 3);
    }
    if (k < n) Text(" ... and ").Number(n - k).Text(" more");
    return *this;
}

TraceLine& TraceLine::Error(unsigned long code) { return Text(" -> error ").Number(code).Text(" ").Text(ErrorName(code)); }

}  // namespace serial::posix
