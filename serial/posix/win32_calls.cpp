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

[[gnu::noinline]] void TraceState(BOOL ok, HANDLE h, const DCB* dcb) {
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

[[gnu::noinline]] void TraceTimeouts(BOOL ok, HANDLE h, const COMMTIMEOUTS* to) {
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

[[gnu::noinline]] void TraceQueues(BOOL ok, HANDLE h, LPDWORD, const COMSTAT* stat) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "queues", port.com);
    if (!ok || !stat) return Result(line, ok);
    line.Text(" -> ").Number(stat->cbInQue).Text(" in, ").Number(stat->cbOutQue).Text(" out");
}

[[gnu::noinline]] void TracePurge(BOOL ok, HANDLE h, DWORD flags) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "purge", port.com);
    line.Text((flags & PURGE_RXCLEAR) && (flags & PURGE_TXCLEAR) ? ": received and unsent"
              : flags & PURGE_RXCLEAR                             ? ": received"
              : flags & PURGE_TXCLEAR                             ? ": unsent"
                                                                  : ": nothing");
    Result(line, ok);
}

// A call on a port's handle and, with the trace on, its line: `trace` is
// given what the call returned and the call's own arguments.
template <class... Args, class... Given>
BOOL Traced(BOOL (*call)(HANDLE, Args...), void (*trace)(BOOL, HANDLE, Given...), HANDLE h, Args... args) {
    const BOOL ok = call(h, args...);
    if (Tracing()) trace(ok, h, args...);
    return ok;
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

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) { return Traced(serial::posix::SetPortState, TraceState, hFile, lpDCB); }

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return Traced(serial::posix::SetPortTimeouts, TraceTimeouts, hFile, lpCommTimeouts);
}

namespace {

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

}  // namespace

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
