// SPDX-License-Identifier: MIT
// The one clock and the one deadline of every wait in the layer: a read's
// wait for its first byte, a write's time-out, a network port's connect,
// handshake and replies, Sleep. CLOCK_MONOTONIC, which no change of the
// wall clock moves; a wait cut short by a signal waits again for what is
// left of the same deadline, never for its whole length once more.
#ifndef TOLVO_DEADLINE_H
#define TOLVO_DEADLINE_H

#include <ctime>

namespace serial::posix {

// Milliseconds of the monotonic clock, from an unspecified start.
long long MonotonicMs();
// The same clock in nanoseconds: each platform's own (deadline_posix.cpp,
// deadline_win.cpp), which everything here is written over.
long long MonotonicNs();

class Deadline {
public:
    // A wait this long or longer (a century) has no end: it is Never.
    static constexpr long long kLongestMs = 100LL * 365 * 24 * 3600 * 1000;

    // `ms` from now; 0 or less has passed already.
    static Deadline In(long long ms);
    // A wait without an end.
    static Deadline Never() { return Deadline(kNever); }

    bool IsNever() const { return ns_ == kNever; }
    bool Passed() const;
    // What is left in whole milliseconds, rounded up so that a wait for it
    // does not end before the deadline: 0 once it passed, -1 for Never
    // (poll's "no time-out"), at most INT_MAX.
    int PollMs() const;
    // The earlier of the two.
    Deadline Sooner(Deadline other) const { return other.ns_ < ns_ ? other : *this; }
    // The moment itself, for clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME).
    timespec When() const;

private:
    static constexpr long long kNever = 0x7fffffffffffffffLL;
    explicit Deadline(long long ns) : ns_(ns) {}
    long long ns_;  // of the monotonic clock
};

}  // namespace serial::posix

#endif
