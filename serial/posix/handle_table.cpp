// SPDX-License-Identifier: MIT
#include "handle_table.h"

#include <cstdint>

namespace serial::posix {
namespace {

// A null slot is free; the slot's own address is the handle.
std::atomic<OpenPort*> gSlots[kMaxHandles];

// The slot a handle is the address of, or nullptr for any other value.
std::atomic<OpenPort*>* SlotOf(HANDLE h) {
    const auto p = reinterpret_cast<std::uintptr_t>(h);
    const auto first = reinterpret_cast<std::uintptr_t>(&gSlots[0]);
    // Compared as integers, so a foreign value is never dereferenced. With 8-byte slots, first + 8
    // is slot 1 and first + 4 is refused.
    if (p < first || p >= first + sizeof gSlots || (p - first) % sizeof gSlots[0] != 0) return nullptr;
    return &gSlots[(p - first) / sizeof gSlots[0]];
}

}  // namespace

HANDLE AddHandle(OpenPort& port) {
    for (std::atomic<OpenPort*>& slot : gSlots) {
        // Reset for each slot, because a failed exchange overwrites it with the port found there.
        OpenPort* expected = nullptr;
        if (slot.compare_exchange_strong(expected, &port, std::memory_order_acq_rel)) return &slot;
    }
    return INVALID_HANDLE_VALUE;
}

OpenPort* PortOf(HANDLE h) {
    std::atomic<OpenPort*>* slot = SlotOf(h);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

OpenPort* TakeHandle(HANDLE h) {
    std::atomic<OpenPort*>* slot = SlotOf(h);
    // The exchange lets just one of two racing closers get the port.
    return slot ? slot->exchange(nullptr, std::memory_order_acq_rel) : nullptr;
}

}  // namespace serial::posix
