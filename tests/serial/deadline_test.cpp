// SPDX-License-Identifier: MIT
// The one deadline of the layer's waits, and the write time-out made into one.
#include "deadline.h"
#include "port.h"

#include <gtest/gtest.h>

namespace {

using serial::posix::Deadline;

constexpr long long kHour = 3600LL * 1000;

TEST(Deadline, WhatIsLeftForPoll) {
    struct Case {
        const char* what;
        Deadline deadline;
        int atLeast;  // PollMs, within [atLeast, atMost]
        int atMost;
        bool passed;
    };
    const Case cases[] = {
        {"never", Deadline::Never(), -1, -1, false},
        {"now", Deadline::In(0), 0, 0, true},
        {"in the past", Deadline::In(-5000), 0, 0, true},
        // Rounded up: a poll for it does not wake before the deadline.
        {"an hour", Deadline::In(kHour), static_cast<int>(kHour) - 60000, static_cast<int>(kHour), false},
        {"beyond poll's range", Deadline::In(30LL * 24 * kHour), INT32_MAX, INT32_MAX, false},
        {"beyond a century", Deadline::In(Deadline::kLongestMs), -1, -1, false},
        {"the sooner of an hour and never", Deadline::Never().Sooner(Deadline::In(kHour)),
         static_cast<int>(kHour) - 60000, static_cast<int>(kHour), false},
        {"the sooner of now and an hour", Deadline::In(kHour).Sooner(Deadline::In(0)), 0, 0, true},
    };
    for (const Case& c : cases) {
        const int left = c.deadline.PollMs();
        EXPECT_GE(left, c.atLeast) << c.what;
        EXPECT_LE(left, c.atMost) << c.what;
        EXPECT_EQ(c.deadline.Passed(), c.passed) << c.what;
        EXPECT_EQ(c.deadline.IsNever(), c.atLeast == -1) << c.what;
    }
}

TEST(Deadline, AWriteTimeOutOfEveryRange) {
    struct Case {
        const char* what;
        DWORD multiplier;
        DWORD constant;
        DWORD bytes;
        bool never;
        long long atLeastMs;  // when not never
    };
    const Case cases[] = {
        {"both zero: no time-out, as on Windows", 0, 0, 1000, true, 0},
        {"the constant alone", 0, 50, 1000, false, 1},
        {"per byte", 10, 0, 360000, false, kHour - 60000},
        // The product of two DWORDs does not fit a signed 64-bit count;
        // wrapped, it would be a deadline in the past and the write would
        // end at once.
        {"the largest of all", MAXDWORD, MAXDWORD, MAXDWORD, true, 0},
        {"49 days a byte, a million bytes", MAXDWORD, 0, 1000000, true, 0},
    };
    for (const Case& c : cases) {
        serial::posix::Timeouts t;
        t.writeMultiplier = c.multiplier;
        t.writeConstant = c.constant;
        const Deadline d = t.WriteDeadline(c.bytes);
        EXPECT_EQ(d.IsNever(), c.never) << c.what;
        if (!c.never) {
            EXPECT_GE(d.PollMs(), c.atLeastMs) << c.what;
        }
    }
}

}  // namespace
