// SPDX-License-Identifier: MIT
// When each byte a far end sent was handed to the kernel: decides whether a
// reply shown after a click could hold bytes that were already on their way
// before it. Not locked: its owner's lock covers it.
#ifndef TOLVO_TEST_WRITE_LOG_H
#define TOLVO_TEST_WRITE_LOG_H

#include <algorithm>
#include <chrono>
#include <vector>

class WriteLog {
public:
    using Clock = std::chrono::steady_clock;

    // A write() returned at `returned`, with the stream `end` bytes long.
    void Record(unsigned long long end, Clock::time_point returned) { writes_.push_back({end, returned}); }

    // How many bytes of the stream had been accepted by write()s that returned
    // before t.
    unsigned long long AcceptedBefore(Clock::time_point t) const {
        // Times grow with the stream: the last write before t bounds it.
        auto it = std::partition_point(writes_.begin(), writes_.end(),
                                       [t](const Write& w) { return w.returned < t; });
        return it == writes_.begin() ? 0 : std::prev(it)->end;
    }

private:
    struct Write {
        unsigned long long end;
        Clock::time_point returned;
    };
    std::vector<Write> writes_;
};

#endif
