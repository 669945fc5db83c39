// SPDX-License-Identifier: MIT
#include "deadline.h"

#include <climits>

namespace serial::posix {
namespace {

constexpr long long kNsPerMs = 1000000;

}  // namespace

long long MonotonicMs() { return MonotonicNs() / kNsPerMs; }

Deadline Deadline::In(long long ms) {
    // No end, rather than an overflow into the past.
    if (ms >= kLongestMs) return Never();
    // The largest ms that gets here is just under 3.2e12, about 3.2e18 ns, which leaves room below
    // the 9.2e18 limit for the clock's own value.
    return Deadline(MonotonicNs() + (ms > 0 ? ms : 0) * kNsPerMs);
}

bool Deadline::Passed() const { return !IsNever() && MonotonicNs() >= ns_; }

int Deadline::PollMs() const {
    if (IsNever()) return -1;
    const long long left = ns_ - MonotonicNs();
    if (left <= 0) return 0;
    // With 1 ns left this gives 1 ms; rounding down would give 0 and make a poll loop spin until
    // the deadline.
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
