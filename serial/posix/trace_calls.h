// SPDX-License-Identifier: MIT
// The trace's line of each Win32 call on a port (trace.h), written once for
// both routers of the calls: the POSIX layer's (win32_calls.cpp) and the
// Windows program's (windows/calls.cpp). The lines are built out of line, so
// that a call with the trace off pays for the test of its flag alone.
#ifndef TOLVO_TRACE_CALLS_H
#define TOLVO_TRACE_CALLS_H

#include "port.h"
#include "trace.h"

#include <string>

namespace serial::posix {

// How the trace names the port behind a handle; one refused is "-".
struct Named {
    const char* kind;
    int com;
};
Named NameOf(HANDLE h);

// An open's line. `where` is what a kind other than the network's mapped the
// name to (a device node), `why` its words for a failure, made safe already;
// the network kind's come from the kind itself.
void TraceOpen(const OpenRequest& request, const char* kind, HANDLE h, const std::string& where = {},
               const std::string& why = {});
void TraceClose(Named port, BOOL ok);
void TraceState(BOOL ok, HANDLE h, const DCB* dcb);
void TraceTimeouts(BOOL ok, HANDLE h, const COMMTIMEOUTS* to);
void TraceTransfer(HANDLE h, const char* call, const void* bytes, DWORD asked, DWORD moved, BOOL ok);
void TraceQueues(BOOL ok, HANDLE h, LPDWORD, const COMSTAT* stat);
void TracePurge(BOOL ok, HANDLE h, DWORD flags);

// A call on a port's handle and, with the trace on, its line: `trace` is
// given what the call returned and the call's own arguments.
template <class... Args, class... Given>
BOOL Traced(BOOL (*call)(HANDLE, Args...), void (*trace)(BOOL, HANDLE, Given...), HANDLE h, Args... args) {
    const BOOL ok = call(h, args...);
    if (Tracing()) trace(ok, h, args...);
    return ok;
}

// A read or a write, traced as `call`: its count is 0 unless the port says
// more, also when the handle is refused.
template <class Transfer>
BOOL Transferred(HANDLE h, const char* call, const void* bytes, DWORD n, LPDWORD count, Transfer transfer) {
    DWORD moved = 0;
    const BOOL ok = transfer(h, moved);
    if (count) *count = moved;
    if (Tracing()) TraceTransfer(h, call, bytes, n, moved, ok);
    return ok;
}

}  // namespace serial::posix

#endif
