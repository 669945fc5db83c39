// SPDX-License-Identifier: MIT
// The lines of the traced Win32 calls, one shape for each call on every
// platform: the POSIX layer's calls (win32_calls.cpp) and the Windows
// program's calls on a network port (windows/calls.cpp) both write them here.
#include "trace_calls.h"

#include "handle_table.h"
#include "net_port.h"
#include "port_resolver.h"

#include <cstring>

namespace serial::posix {
namespace {

// " -> ok", or the error the call set.
void Result(TraceLine& line, BOOL ok) {
    if (ok)
        line.Text(" -> ok");
    else
        line.Error(GetLastError());
}

}  // namespace

Named NameOf(HANDLE h) {
    const OpenPort* port = PortOf(h);
    return port ? Named{port->kind, port->com} : Named{"-", -1};
}

void TraceOpen(const OpenRequest& request, const char* kind, HANDLE h, const std::string& where,
               const std::string& why) {
    TraceLine line(kind, "open", request.com);
    const bool net = std::strcmp(kind, "net") == 0;
    if (request.com < 1) {
        line.Text(": ").Outside(request.name ? request.name : "(null)");
    } else if (!net) {
        if (!where.empty()) line.Text(": ").Outside(where);
    } else if (const NetworkPortRef port = NetworkPortOf(request.com)) {
        line.Text(": ").Outside(port->url);
    }
    if (h != INVALID_HANDLE_VALUE) {
        line.Text(" -> ok");
        return;
    }
    line.Error(GetLastError());
    // The kind's own words for why, made safe where they were made.
    const std::string said = net ? serial::net::LastOpenFailure() : why;
    if (!said.empty()) line.Text(": ").Text(said);
}

void TraceClose(Named port, BOOL ok) {
    TraceLine line(port.kind, "close", port.com);
    Result(line, ok);
}

void TraceState(BOOL ok, HANDLE h, const DCB* dcb) {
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

void TraceTimeouts(BOOL ok, HANDLE h, const COMMTIMEOUTS* to) {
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

void TraceTransfer(HANDLE h, const char* call, const void* bytes, DWORD asked, DWORD moved,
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

void TraceQueues(BOOL ok, HANDLE h, LPDWORD, const COMSTAT* stat) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "queues", port.com);
    if (!ok || !stat) return Result(line, ok);
    line.Text(" -> ").Number(stat->cbInQue).Text(" in, ").Number(stat->cbOutQue).Text(" out");
}

void TracePurge(BOOL ok, HANDLE h, DWORD flags) {
    const Named port = NameOf(h);
    TraceLine line(port.kind, "purge", port.com);
    line.Text((flags & PURGE_RXCLEAR) && (flags & PURGE_TXCLEAR) ? ": received and unsent"
              : flags & PURGE_RXCLEAR                             ? ": received"
              : flags & PURGE_TXCLEAR                             ? ": unsent"
                                                                  : ": nothing");
    Result(line, ok);
}

}  // namespace serial::posix
