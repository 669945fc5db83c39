// SPDX-License-Identifier: MIT
#include "calls.h"

#include "com_name.h"
#include "handle_table.h"
#include "net_port.h"
#include "port_calls.h"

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

// A read's or a write's count, where the caller asked for it.
template <class Transfer>
BOOL Counted(LPDWORD out, Transfer transfer) {
    DWORD count = 0;
    const BOOL ok = transfer(count);
    if (out) *out = count;
    return ok;
}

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
    if (!opened) return INVALID_HANDLE_VALUE;  // the kind said why
    opened->com = request.com;
    opened->kind = net.Name();
    const HANDLE h = posix::AddHandle(*opened);
    if (h == INVALID_HANDLE_VALUE) {
        opened->Close();
        posix::Fail(ERROR_TOO_MANY_OPEN_FILES);
    }
    return h;
}

BOOL CloseHandle(HANDLE h) { return Ours(h) ? posix::ClosePort(h) : ::CloseHandle(h); }

BOOL SetCommState(HANDLE h, LPDCB dcb) { return Ours(h) ? posix::SetPortState(h, dcb) : ::SetCommState(h, dcb); }

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    return Ours(h) ? posix::SetPortTimeouts(h, t) : ::SetCommTimeouts(h, t);
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD n, LPDWORD got, LPOVERLAPPED overlapped) {
    if (!Ours(h)) return ::ReadFile(h, buffer, n, got, overlapped);
    return Counted(got, [&](DWORD& count) { return posix::ReadPort(h, buffer, n, count); });
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD n, LPDWORD done, LPOVERLAPPED overlapped) {
    if (!Ours(h)) return ::WriteFile(h, buffer, n, done, overlapped);
    return Counted(done, [&](DWORD& count) { return posix::WritePort(h, buffer, n, count); });
}

BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
    return Ours(h) ? posix::PortQueues(h, errors, stat) : ::ClearCommError(h, errors, stat);
}

BOOL PurgeComm(HANDLE h, DWORD flags) { return Ours(h) ? posix::PurgePort(h, flags) : ::PurgeComm(h, flags); }

}  // namespace serial::calls
