// SPDX-License-Identifier: MIT
#include "port_calls.h"

#include "handle_table.h"

#include <cstring>

namespace serial::posix {
namespace {

// A read's or a write's count is 0 unless the port says more, also when the
// handle is refused.
template <class Transfer>
BOOL Counted(HANDLE h, DWORD& count, Transfer transfer) {
    count = 0;
    OpenPort* port = PortOf(h);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    return transfer(*port, count);
}

}  // namespace

BOOL ClosePort(HANDLE h) {
    OpenPort* port = TakeHandle(h);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    port->Close();
    return TRUE;
}

BOOL SetPortState(HANDLE h, LPDCB lpDCB) {
    OpenPort* port = PortOf(h);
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

BOOL SetPortTimeouts(HANDLE h, LPCOMMTIMEOUTS lpCommTimeouts) {
    OpenPort* port = PortOf(h);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (!lpCommTimeouts || !TimeoutsOf(*lpCommTimeouts, port->timeouts)) return Fail(ERROR_NOT_SUPPORTED);
    return TRUE;
}

BOOL ReadPort(HANDLE h, LPVOID buffer, DWORD n, DWORD& count) {
    return Counted(h, count, [&](OpenPort& port, DWORD& got) { return port.Read(buffer, n, got); });
}

BOOL WritePort(HANDLE h, LPCVOID buffer, DWORD n, DWORD& count) {
    return Counted(h, count, [&](OpenPort& port, DWORD& done) { return port.Write(buffer, n, done); });
}

BOOL PortQueues(HANDLE h, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    OpenPort* port = PortOf(h);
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

BOOL PurgePort(HANDLE h, DWORD flags) {
    OpenPort* port = PortOf(h);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) return Fail(ERROR_INVALID_PARAMETER);
    return port->Purge(flags & PURGE_RXCLEAR, flags & PURGE_TXCLEAR);
}

}  // namespace serial::posix
