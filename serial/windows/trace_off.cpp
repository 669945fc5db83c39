// SPDX-License-Identifier: MIT
// The Windows program writes no trace yet: the network kind's calls to the
// trace (trace.h) find it off, and TOLVO_SERIAL_TRACE is not looked at. The
// lines are never built, since every caller asks Tracing() first.
#include "trace.h"

namespace serial::posix {
namespace trace_detail {
std::atomic<int> gState{0};
bool Start() { return false; }
}  // namespace trace_detail

const char* ErrorName(unsigned long) { return "error"; }

TraceLine::TraceLine(const char*, const char*, int) : errno_(0) {}
TraceLine::~TraceLine() = default;
void TraceLine::Put(const char*, std::size_t) {}
TraceLine& TraceLine::Text(std::string_view) { return *this; }
TraceLine& TraceLine::Outside(std::string_view) { return *this; }
TraceLine& TraceLine::Number(unsigned long long) { return *this; }
TraceLine& TraceLine::Hex(const void*, std::size_t) { return *this; }
TraceLine& TraceLine::Error(unsigned long) { return *this; }

}  // namespace serial::posix
