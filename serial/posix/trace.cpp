// SPDX-License-Identifier: MIT
// The trace's lines, built alike on every platform; each platform's sink
// (trace_sink.h) takes them to the file.
#include "trace.h"

#include "deadline.h"
#include "port.h"
#include "safe_text.h"
#include "trace_sink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace serial::posix {
namespace trace_detail {
std::atomic<int> gState{-1};
}  // namespace trace_detail

namespace {

// Room kept at a line's end for the mark of a cut and the newline.
constexpr std::size_t kTail = 8;
// Room kept after a write's or read's bytes for the rest of the line.
constexpr std::size_t kAfterBytes = 256;

// When the trace began, in nanoseconds of the layer's one clock.
long long gStartNs = 0;

}  // namespace

void trace_detail::Stop(const std::string& why) {
    int on = 1;
    if (!gState.compare_exchange_strong(on, 0)) return;
    Say(std::string("the trace (") + kVariable + ") could not be written: " + why + "; it ends here");
}

bool trace_detail::Start() {
    const StartLock hold;
    const int s = gState.load(std::memory_order_acquire);
    if (s >= 0) return s != 0;
    const char* path = std::getenv(kVariable);
    if (!path || !*path) {
        gState.store(0, std::memory_order_release);
        return false;
    }
    std::string why;
    if (!OpenSink(path, why)) {
        Say(std::string("no trace: ") + kVariable + "=" + text::SafeText(path) + " cannot be written (" + why + ")");
        gState.store(0, std::memory_order_release);
        return false;
    }
    gStartNs = MonotonicNs();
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
    const long long us = (MonotonicNs() - gStartNs) / 1000;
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
    // A line of a trace that ended meanwhile, on another thread, is dropped.
    if (trace_detail::gState.load(std::memory_order_acquire) == 1) trace_detail::WriteSink(buf_, length_);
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
