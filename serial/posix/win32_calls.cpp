// SPDX-License-Identifier: MIT
// The Win32 serial calls, each written once over the port kinds (port.h):
// CreateFileA asks every kind in turn whether the name is one of its ports,
// every other call finds its port by the handle. Each call is traced here,
// once for every kind, in the lines of trace_calls.h.
#include "device_names.h"
#include "handle_table.h"
#include "net_port.h"
#include "port_calls.h"
#include "port_resolver.h"
#include "trace_calls.h"
#include "tty_port.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {
thread_local DWORD gLastError = ERROR_SUCCESS;
}  // namespace

namespace serial::posix {
BOOL Fail(DWORD code) {
    gLastError = code;
    return FALSE;
}
}  // namespace serial::posix

using serial::posix::Fail;
using serial::posix::OpenPort;
using serial::posix::PortOf;
using serial::posix::Tracing;
using serial::posix::Named;
using serial::posix::NameOf;
using serial::posix::OpenRequest;
using serial::posix::TraceClose;
using serial::posix::Traced;
using serial::posix::TraceOpen;
using serial::posix::TracePurge;
using serial::posix::TraceQueues;
using serial::posix::TraceState;
using serial::posix::TraceTimeouts;
using serial::posix::Transferred;

namespace {

// What the tty kind tells of an open: the device node the name was mapped
// to, and why the node did not open.
void TraceTtyOpen(const OpenRequest& request, HANDLE h) {
    char path[PATH_MAX];
    std::string where, why;
    if (request.com >= 1 &&
        serial::tty::DevicePathFor(request.name, path, sizeof path) == serial::tty::NameResult::Mapped)
        where = path;
    const int error = serial::tty::LastOpenErrno();
    if (h == INVALID_HANDLE_VALUE && error != 0) why = std::strerror(error);
    TraceOpen(request, "tty", h, where, why);
}

}  // namespace

DWORD GetLastError() { return gLastError; }
void SetLastError(DWORD dwErrCode) { gLastError = dwErrCode; }

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    const serial::posix::OpenRequest request{lpFileName,    serial::tty::ComNumberOf(lpFileName),
                                             dwDesiredAccess, dwShareMode,
                                             dwCreationDisposition, dwFlagsAndAttributes};
    // Every kind of port, asked in this order: a COM number configured as a
    // network port is that, any other is its device node.
    for (serial::posix::PortKind* kind : {&serial::net::Kind(), &serial::tty::Kind()}) {
        OpenPort* opened = nullptr;
        if (!kind->Open(request, opened)) continue;
        HANDLE h = INVALID_HANDLE_VALUE;
        if (opened) {
            opened->com = request.com;
            opened->kind = kind->Name();
            h = serial::posix::AddHandle(*opened);
            if (h == INVALID_HANDLE_VALUE) {
                opened->Close();
                Fail(ERROR_TOO_MANY_OPEN_FILES);
            }
        }
        if (Tracing()) {
            if (kind == &serial::tty::Kind())
                TraceTtyOpen(request, h);
            else
                TraceOpen(request, kind->Name(), h);
        }
        return h;
    }
    Fail(ERROR_INVALID_NAME);
    if (Tracing()) TraceOpen(request, "-", INVALID_HANDLE_VALUE);
    return INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE hObject) {
    if (!Tracing()) return serial::posix::ClosePort(hObject);
    const Named port = NameOf(hObject);  // before the handle is gone
    const BOOL ok = serial::posix::ClosePort(hObject);
    TraceClose(port, ok);
    return ok;
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) { return Traced(serial::posix::SetPortState, TraceState, hFile, lpDCB); }

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return Traced(serial::posix::SetPortTimeouts, TraceTimeouts, hFile, lpCommTimeouts);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED) {
    return Transferred(hFile, "read", lpBuffer, n, lpRead,
                       [&](HANDLE h, DWORD& count) { return serial::posix::ReadPort(h, lpBuffer, n, count); });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED) {
    return Transferred(hFile, "write", lpBuffer, n, lpWritten,
                       [&](HANDLE h, DWORD& count) { return serial::posix::WritePort(h, lpBuffer, n, count); });
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    return Traced(serial::posix::PortQueues, TraceQueues, hFile, lpErrors, lpStat);
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) { return Traced(serial::posix::PurgePort, TracePurge, hFile, dwFlags); }

void Sleep(DWORD dwMilliseconds) {
    const timespec until = serial::posix::Deadline::In(dwMilliseconds).When();
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
