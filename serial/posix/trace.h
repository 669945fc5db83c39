// SPDX-License-Identifier: MIT
// A trace of the wire: with TOLVO_SERIAL_TRACE=FILE (or "-", standard
// error) every Win32 call on a port and every step of a network port's open
// is written as one line, so that a person can see why a port does not
// answer. Every part of the program writes through here and nowhere else.
//
// A line is
//   <ms since the trace began> <kind> <call> COM <n>[: <details>][ -> <result>]
// e.g. "     1.234 tty write COM 1: 4f 48 41 0d -> 4 of 4 bytes". Bytes of
// the wire are in hex; text from outside (host names, certificate subjects,
// a server's words) is made safe by text::SafeText before it is added.
//
// Off, a call costs one load of a flag. On, a line is built in a buffer of
// its own and goes out by one write of the platform's sink (trace_sink.h),
// so that lines of different threads never mix (on Linux a write(2) of at
// most PIPE_BUF bytes is atomic on a pipe, and O_APPEND keeps a file's
// lines whole; on Windows FILE_APPEND_DATA does). The trace never ends the program nor
// holds a call: a reader that has gone (SIGPIPE is held back) or that takes
// nothing for a tenth of a second ends the trace, told once on stderr.
#ifndef TOLVO_TRACE_H
#define TOLVO_TRACE_H

#include <atomic>
#include <cstddef>
#include <string_view>

namespace serial::posix {

namespace trace_detail {
// -1: TOLVO_SERIAL_TRACE not looked at yet, 0: no trace, 1: tracing.
extern std::atomic<int> gState;
bool Start();
}  // namespace trace_detail

// Whether a trace is written. The first call looks at TOLVO_SERIAL_TRACE
// and opens its file; a file that cannot be opened is told once on
// standard error, and the program goes on without a trace.
inline bool Tracing() {
    const int s = trace_detail::gState.load(std::memory_order_acquire);
    return s < 0 ? trace_detail::Start() : s != 0;
}

// One line of the trace, written when it goes out of scope. Build it only
// when Tracing() said yes. What does not fit is cut, and the cut is shown.
class TraceLine {
public:
    // PIPE_BUF: the most a single write to a pipe keeps together.
    static constexpr std::size_t kMax = 4096;

    // `kind` is "tty" or "net", `call` what happened ("write", "connect");
    // `com` below 1 is left out.
    TraceLine(const char* kind, const char* call, int com);
    ~TraceLine();
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    // The program's own words, as they stand.
    TraceLine& Text(std::string_view s);
    // Words from outside, through text::SafeText.
    TraceLine& Outside(std::string_view s);
    TraceLine& Number(unsigned long long n);
    // Bytes as "4f 48 41 0d"; those that do not fit are counted instead.
    TraceLine& Hex(const void* bytes, std::size_t n);
    // " -> error N NAME", the Win32 error's name.
    TraceLine& Error(unsigned long code);

private:
    void Put(const char* p, std::size_t n);
    char buf_[kMax];
    std::size_t length_ = 0;
    bool cut_ = false;
    int errno_;  // the caller's, given back: a traced call must leave errno as an untraced one
};

// The name of a Win32 error code, "ERROR_GEN_FAILURE"; "error" for one
// the layer never sets.
const char* ErrorName(unsigned long code);

}  // namespace serial::posix

#endif
