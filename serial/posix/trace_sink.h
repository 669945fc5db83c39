// SPDX-License-Identifier: MIT
// Where the trace's lines go: each platform's own file (trace_sink_posix.cpp,
// trace_sink_win.cpp) under the one way of building them (trace.cpp).
#ifndef TOLVO_TRACE_SINK_H
#define TOLVO_TRACE_SINK_H

#include <cstddef>
#include <string>

namespace serial::posix::trace_detail {

// The variable that names the trace's file.
constexpr const char* kVariable = "TOLVO_SERIAL_TRACE";

// Held while the trace starts, so that two threads' first calls open the
// file once: each platform's own lock (the Windows build has no std::mutex).
class StartLock {
public:
    StartLock();
    ~StartLock();
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
};

// Opens the file `path` names ("-": standard error) once, for lines to be
// appended; false, with the reason in `why`, when it cannot be written.
bool OpenSink(const char* path, std::string& why);
// Writes one whole line by one write, or ends the trace (Stop) when it cannot.
void WriteSink(const char* p, std::size_t n);
// One message of the program's on standard error, by one write: this runs
// inside serial calls, where no stream of the program's may be touched.
void Say(const std::string& text);
// A trace that can no longer be written ends, told once; the calls go on.
void Stop(const std::string& why);

}  // namespace serial::posix::trace_detail

#endif
