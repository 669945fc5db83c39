// SPDX-License-Identifier: MIT
// The Win32 serial calls, each written once over the port kinds (port.h):
// CreateFileA asks every kind in turn whether the name is one of its ports,
// every other call finds its port by the handle.
#include "device_names.h"
#include "handle_table.h"
#include "net_port.h"
#include "tty_port.h"

#include <cerrno>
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
        if (!opened) return INVALID_HANDLE_VALUE;
        const HANDLE h = serial::posix::AddHandle(*opened);
        if (h == INVALID_HANDLE_VALUE) {
            opened->Close();
            Fail(ERROR_TOO_MANY_OPEN_FILES);
        }
        return h;
    }
    Fail(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE hObject) {
    OpenPort* port = serial::posix::TakeHandle(hObject);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    port->Close();
    return TRUE;
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
    OpenPort* port = PortOf(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (!lpDCB) return Fail(ERROR_INVALID_PARAMETER);
    // One check for every kind of port, as a local driver answers: a value
    // out of range first, then what no kind here can do. A network port
    // would otherwise take what a tty refuses.
    const DCB& dcb = *lpDCB;
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS)
        return Fail(ERROR_INVALID_PARAMETER);
    // As Windows: 1.5 stop bits exist only with 5 data bits, 2 stop bits only with more.
    const bool fiveBits = dcb.ByteSize == 5;
    if ((dcb.StopBits == ONE5STOPBITS && !fiveBits) || (dcb.StopBits == TWOSTOPBITS && fiveBits))
        return Fail(ERROR_INVALID_PARAMETER);
    if (dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fOutX || dcb.fInX ||
        dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
        dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        return Fail(ERROR_NOT_SUPPORTED);
    return port->SetCommState(dcb);
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    OpenPort* port = PortOf(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (!lpCommTimeouts || !serial::posix::TimeoutsOf(*lpCommTimeouts, port->timeouts))
        return Fail(ERROR_NOT_SUPPORTED);
    return TRUE;
}

namespace {

// A read's or a write's count is 0 unless the port says more, also when the
// handle is refused.
template <class Transfer>
BOOL Counted(HANDLE h, LPDWORD count, Transfer transfer) {
    if (count) *count = 0;
    OpenPort* port = PortOf(h);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    DWORD n = 0;
    const BOOL ok = transfer(*port, n);
    if (count) *count = n;
    return ok;
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED) {
    return Counted(hFile, lpRead, [&](OpenPort& port, DWORD& got) { return port.Read(lpBuffer, n, got); });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED) {
    return Counted(hFile, lpWritten, [&](OpenPort& port, DWORD& done) { return port.Write(lpBuffer, n, done); });
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    OpenPort* port = PortOf(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    DWORD in = 0;
    DWORD out = 0;
    if (!port->Queues(in, out)) return FALSE;
    if (lpErrors) *lpErrors = 0;  // no kind keeps an error word to report or clear
    if (lpStat) {
        std::memset(lpStat, 0, sizeof *lpStat);
        lpStat->cbInQue = in;
        lpStat->cbOutQue = out;
    }
    return TRUE;
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
    OpenPort* port = PortOf(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (dwFlags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return Fail(ERROR_INVALID_PARAMETER);
    return port->Purge(dwFlags & PURGE_RXCLEAR, dwFlags & PURGE_TXCLEAR);
}

void Sleep(DWORD dwMilliseconds) {
    const timespec until = serial::posix::Deadline::In(dwMilliseconds).When();
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
