// SPDX-License-Identifier: MIT
// The Win32 serial calls, each written once over the port kinds (port.h):
// CreateFileA asks every kind in turn whether the name is one of its ports,
// every other call finds its port by the handle. Each call is traced here,
// once for every kind (trace.h).
#include "device_names.h"
#include "handle_table.h"
#include "net_port.h"
#include "port_calls.h"
#include "port_resolver.h"
#include "trace.h"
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
using serial::posix::TraceLine;
using serial::posix::Tracing;

namespace {

// The traced lines are built out of line, so that a call with the trace off
// pays for the test of its flag alone.

// How the trace names the port behind a handle; one refused is "-".
struct Named {
    const char* kind;
    int com;
};
Named NameOf(HANDLE h) {
    const OpenPort* port = PortOf(h);
    return port ? Named{port->kind, port->com} : Named{"-", -1};
}

// " -> ok", or the error the call set.
void Result(TraceLine& line, BOOL ok) {
    if (ok)
        line.Text(" -> ok");
    else
        line.Error(GetLastError());
}

[[gnu::noinline]] void TraceOpen(const serial::posix::OpenRequest& request, const char* kind, HANDLE h) {
    TraceLine line(kind, "open", request.com);
    if (request.com < 1) {
        line.Text(": ").Outside(request.name ? request.name : "(null)");
    } else if (std::strcmp(kind, "tty") == 0) {
        char path[PATH_MAX];
        if (serial::tty::DevicePathFor(request.name, path, sizeof path) == serial::tty::NameResult::Mapped)
            line.Text(": ").Outside(path);
    } else if (const serial::posix::NetworkPortRef port = serial::posix::NetworkPortOf(request.com)) {
        line.Text(": ").Outside(port->url);
    }
    if (h != INVALID_HANDLE_VALUE) {
        line.Text(" -> ok");
        return;
    }
    line.Error(GetLastError());
    // The kind's own words for why, made safe where they were made.
    if (std::strcmp(kind, "net") == 0) {
        const std::string why = serial::net::LastOpenFailure();
        if (!why.empty()) line.Text(": ").Text(why);
    } else if (std::strcmp(kind, "tty") == 0 && serial::tty::LastOpenErrno() != 0) {
        line.Text(": ").Text(std::strerror(serial::tty::LastOpenErrno()));
    }
}

[[gnu::noinline]] void TraceClose(Named port, BOOL ok) {
    TraceLine line(port.kind, "close", port.com);
    Result(line, ok);
}

[[gnu::noinline]] void TraceState(HANDLE h, const DCB* dcb, BOOL ok) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "set-state", port.com);
    if (dcb) {
        static const char kParity[] = "NOEMS";
        static const char* const kStop[] = {"1", "1.5", "2"};
        const char one[2] = {dcb->Parity < 5 ? kParity[dcb->Parity] : '?', 0};
        line.Text(": ").Number(dcb->BaudRate).Text(" baud ").Number(dcb->ByteSize).Text(one);
        line.Text(dcb->StopBits < 3 ? kStop[dcb->StopBits] : "?");
        line.Text(dcb->fDtrControl == DTR_CONTROL_ENABLE ? ", DTR on" : ", DTR off");
        line.Text(dcb->fRtsControl == RTS_CONTROL_ENABLE ? ", RTS on" : ", RTS off");
        if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) line.Text(", hardware flow control");
        if (dcb->fOutX || dcb->fInX) line.Text(", XON/XOFF");
    }
    Result(line, ok);
}

[[gnu::noinline]] void TraceTimeouts(HANDLE h, const COMMTIMEOUTS* to, BOOL ok) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "set-timeouts", port.com);
    // As COMMTIMEOUTS holds them, interval/multiplier/constant; MAXDWORD by its name.
    const auto value = [&line](DWORD v) { v == MAXDWORD ? line.Text("MAXDWORD") : line.Number(v); };
    if (to) {
        line.Text(": read ");
        value(to->ReadIntervalTimeout);
        line.Text("/");
        value(to->ReadTotalTimeoutMultiplier);
        line.Text("/");
        value(to->ReadTotalTimeoutConstant);
        line.Text(" ms, write ");
        value(to->WriteTotalTimeoutMultiplier);
        line.Text("/");
        value(to->WriteTotalTimeoutConstant);
        line.Text(" ms");
    }
    Result(line, ok);
}

[[gnu::noinline]] void TraceTransfer(HANDLE h, const char* call, const void* bytes, DWORD asked, DWORD moved,
                                     BOOL ok) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, call, port.com);
    // A write shows what it was given, a read what it got.
    const bool write = call[0] == 'w';
    const DWORD shown = write ? asked : moved;
    if (shown > 0 && bytes) line.Text(": ").Hex(bytes, shown);
    if (!ok) {
        line.Error(GetLastError());
        if (write && moved > 0) line.Text(" after ").Number(moved).Text(" bytes");
        return;
    }
    line.Text(" -> ").Number(moved);
    if (write) line.Text(" of ").Number(asked);
    line.Text(moved == 1 ? " byte" : " bytes");
    if (!write) {
        const OpenPort* p = PortOf(h);
        if (p && p->timeouts.readWaitMs) line.Text(", waited up to ").Number(p->timeouts.readWaitMs).Text(" ms");
    }
}

[[gnu::noinline]] void TraceQueues(HANDLE h, const COMSTAT* stat, BOOL ok) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "queues", port.com);
    if (!ok || !stat) return Result(line, ok);
    line.Text(" -> ").Number(stat->cbInQue).Text(" in, ").Number(stat->cbOutQue).Text(" out");
}

[[gnu::noinline]] void TracePurge(HANDLE h, DWORD flags, BOOL ok) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "purge", port.com);
    line.Text((flags & PURGE_RXCLEAR) && (flags & PURGE_TXCLEAR) ? ": received and unsent"
              : flags & PURGE_RXCLEAR                             ? ": received"
              : flags & PURGE_TXCLEAR                             ? ": unsent"
                                                                  : ": nothing");
    Result(line, ok);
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
        if (Tracing()) TraceOpen(request, kind->Name(), h);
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

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
    const BOOL ok = serial::posix::SetPortState(hFile, lpDCB);
    if (Tracing()) TraceState(hFile, lpDCB, ok);
    return ok;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    const BOOL ok = serial::posix::SetPortTimeouts(hFile, lpCommTimeouts);
    if (Tracing()) TraceTimeouts(hFile, lpCommTimeouts, ok);
    return ok;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED) {
    DWORD got = 0;
    const BOOL ok = serial::posix::ReadPort(hFile, lpBuffer, n, got);
    if (lpRead) *lpRead = got;
    if (Tracing()) TraceTransfer(hFile, "read", lpBuffer, n, got, ok);
    return ok;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED) {
    DWORD done = 0;
    const BOOL ok = serial::posix::WritePort(hFile, lpBuffer, n, done);
    if (lpWritten) *lpWritten = done;
    if (Tracing()) TraceTransfer(hFile, "write", lpBuffer, n, done, ok);
    return ok;
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    const BOOL ok = serial::posix::PortQueues(hFile, lpErrors, lpStat);
    if (Tracing()) TraceQueues(hFile, lpStat, ok);
    return ok;
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
    const BOOL ok = serial::posix::PurgePort(hFile, dwFlags);
    if (Tracing()) TracePurge(hFile, dwFlags, ok);
    return ok;
}

void Sleep(DWORD dwMilliseconds) {
    const timespec until = serial::posix::Deadline::In(dwMilliseconds).When();
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
