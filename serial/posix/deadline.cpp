// SPDX-License-Identifier: MIT
#include "deadline.h"

#include <climits>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace serial::posix {
namespace {

constexpr long long kNsPerMs = 1000000;

#ifdef _WIN32
// The performance counter: monotonic as CLOCK_MONOTONIC, and as fine.
long long NowNs() {
    static const long long perSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<long long>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const long long ticks = now.QuadPart;
    return ticks / perSecond * 1000000000LL + ticks % perSecond * 1000000000LL / perSecond;
}
#else
long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
#endif

}  // namespace

long long MonotonicMs() { return NowNs() / kNsPerMs; }

Deadline Deadline::In(long long ms) {
    // No end, rather than an overflow into the past.
    if (ms >= kLongestMs) return Never();
    return Deadline(NowNs() + (ms > 0 ? ms : 0) * kNsPerMs);
}

bool Deadline::Passed() const { return !IsNever() && NowNs() >= ns_; }

int Deadline::PollMs() const {
    if (IsNever()) return -1;
    const long long left = ns_ - NowNs();
    if (left <= 0) return 0;
    const long long ms = (left + kNsPerMs - 1) / kNsPerMs;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

timespec Deadline::When() const {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns_ / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns_ % 1000000000LL);
    return ts;
}

}  // namespace serial::posix
