// SPDX-License-Identifier: MIT
// The handles of every kind of port, in one table, and the fixed pools the
// kinds keep their ports in: opening a port allocates nothing, and a handle
// is told by its address alone, so that any value that comes in as one is
// refused unless it is a handle open now.
#ifndef TOLVO_HANDLE_TABLE_H
#define TOLVO_HANDLE_TABLE_H

#include "port.h"

#include <atomic>
#include <cstddef>

namespace serial::posix {

// Room for every port of every kind at once (tty/ keeps 256, net/ 32).
constexpr std::size_t kMaxHandles = 288;

// A handle for `port`; INVALID_HANDLE_VALUE when the table is full.
HANDLE AddHandle(OpenPort& port);
// The port `h` stands for; nullptr for anything but a handle open now.
OpenPort* PortOf(HANDLE h);
// As PortOf, and the handle is closed: the next call with it is refused.
OpenPort* TakeHandle(HANDLE h);

// N ports of one kind; claiming one is safe from any thread.
template <class T, std::size_t N>
class Pool {
public:
    T* Claim() {
        for (std::size_t i = 0; i < N; ++i) {
            bool expected = false;
            if (claimed_[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return &items_[i];
        }
        return nullptr;
    }
    void Free(T& item) { claimed_[&item - items_].store(false, std::memory_order_release); }
    template <class F>
    void ForEachClaimed(F f) {
        for (std::size_t i = 0; i < N; ++i)
            if (claimed_[i].load(std::memory_order_acquire)) f(items_[i]);
    }

private:
    T items_[N];
    std::atomic<bool> claimed_[N]{};
};

}  // namespace serial::posix

#endif
