// SPDX-License-Identifier: MIT
// The layer's clock on POSIX systems: CLOCK_MONOTONIC.
#include "deadline.h"

#include <ctime>

namespace serial::posix {

long long MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace serial::posix
