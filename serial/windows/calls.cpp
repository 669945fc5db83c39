// SPDX-License-Identifier: MIT
#include "calls.h"

#include "com_name.h"
#include "handle_table.h"
#include "net_port.h"
#include "port_calls.h"
#include "trace_calls.h"

namespace serial::posix {
// The layer's errors are Windows' own here: the port table reads them by
// kernel32's GetLastError, whichever kind of port failed.
BOOL Fail(DWORD code) {
    ::SetLastError(code);
    return FALSE;
}
}  // namespace serial::posix

namespace serial::calls {
namespace {

// A handle of the layer's table: a network port's.
bool Ours(HANDLE h) { return posix::PortOf(h) != nullptr; }

// The calls on a network port's handle are traced as the Linux layer traces
// them (trace_calls.h); a Windows COM port's calls are kernel32's and are not.
using posix::Traced;
using posix::Transferred;

}  // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    const posix::OpenRequest request{lpFileName,    posix::ComNumberOf(lpFileName), dwDesiredAccess, dwShareMode,
                                     dwCreationDisposition, dwFlagsAndAttributes};
    // A configured COM number is the network port, also where Windows has
    // a COM port of that number: the configuration is the user's choice.
    posix::OpenPort* opened = nullptr;
    posix::PortKind& net = serial::net::Kind();
    if (!net.Open(request, opened))
        return ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                             dwFlagsAndAttributes, hTemplateFile);
    if (!opened) {  // the kind said why
        if (posix::Tracing()) posix::TraceOpen(request, net.Name(), INVALID_HANDLE_VALUE);
        return INVALID_HANDLE_VALUE;
    }
    opened->com = request.com;
    opened->kind = net.Name();
    const HANDLE h = posix::AddHandle(*opened);
    if (h == INVALID_HANDLE_VALUE) {
        opened->Close();
        posix::Fail(ERROR_TOO_MANY_OPEN_FILES);
    }
    if (posix::Tracing()) posix::TraceOpen(request, net.Name(), h);
    return h;
}

BOOL CloseHandle(HANDLE h) {
    if (!Ours(h)) return ::CloseHandle(h);
    if (!posix::Tracing()) return posix::ClosePort(h);
    const posix::Named port = posix::NameOf(h);  // before the handle is gone
    const BOOL ok = posix::ClosePort(h);
    posix::TraceClose(port, ok);
    return ok;
}

BOOL SetCommState(HANDLE h, LPDCB dcb) {
    return Ours(h) ? Traced(posix::SetPortState, posix::TraceState, h, dcb) : ::SetCommState(h, dcb);
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    return Ours(h) ? Traced(posix::SetPortTimeouts, posix::TraceTimeouts, h, t) : ::SetCommTimeouts(h, t);
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD n, LPDWORD got, LPOVERLAPPED overlapped) {
    if (!Ours(h)) return ::ReadFile(h, buffer, n, got, overlapped);
    return Transferred(h, "read", buffer, n, got,
                       [&](HANDLE port, DWORD& count) { return posix::ReadPort(port, buffer, n, count); });
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD n, LPDWORD done, LPOVERLAPPED overlapped) {
    if (!Ours(h)) return ::WriteFile(h, buffer, n, done, overlapped);
    return Transferred(h, "write", buffer, n, done,
                       [&](HANDLE port, DWORD& count) { return posix::WritePort(port, buffer, n, count); });
}

BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
    return Ours(h) ? Traced(posix::PortQueues, posix::TraceQueues, h, errors, stat) : ::ClearCommError(h, errors, stat);
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    return Ours(h) ? Traced(posix::PurgePort, posix::TracePurge, h, flags) : ::PurgeComm(h, flags);
}

}  // namespace serial::calls
