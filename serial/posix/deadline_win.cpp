// SPDX-License-Identifier: MIT
// The layer's clock on Windows: the performance counter, monotonic as
// CLOCK_MONOTONIC, and as fine.
#include "deadline.h"

#include <winsock2.h>
#include <windows.h>

namespace serial::posix {

long long MonotonicNs() {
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

}  // namespace serial::posix
