// SPDX-License-Identifier: MIT
// The kinds of port behind the Win32 serial calls: a tty device node
// (tty/), or a port of a serial device server reached over the network
// (net/). Each kind answers the same calls, declared once here, so that the
// compiler holds every kind to all of them; the Win32 names (win32_calls.cpp)
// check what is the same for every kind, the handle and the arguments, once,
// and then hand the call to the port the handle stands for.
#ifndef TOLVO_PORT_H
#define TOLVO_PORT_H

#include "deadline.h"
#ifdef _WIN32
// The Windows program's network ports use the same records and calls,
// kernel32's (Winsock's header first, which <windows.h> must not precede).
#include <winsock2.h>
#include <windows.h>
#else
#include "win32_serial.h"
#endif

namespace serial::posix {

// What SetCommTimeouts set, which every kind keeps alike.
struct Timeouts {
    DWORD readWaitMs = 0;  // how long a read waits for its first byte; 0: it returns at once
    DWORD writeMultiplier = 0;
    DWORD writeConstant = 0;

    // The end of a write of n bytes; both parts zero mean no time-out, as on Windows.
    Deadline WriteDeadline(DWORD n) const {
        if (writeMultiplier == 0 && writeConstant == 0) return Deadline::Never();
        // Fits: (2^32 - 1)^2 + 2^32 - 1 < 2^64.
        const unsigned long long ms = static_cast<unsigned long long>(writeMultiplier) * n + writeConstant;
        return ms >= static_cast<unsigned long long>(Deadline::kLongestMs) ? Deadline::Never()
                                                                         : Deadline::In(static_cast<long long>(ms));
    }
};

// The two reads every kind offers, as Windows defines them: one that returns
// at once (MAXDWORD, 0, 0), and one that returns as soon as a byte is there,
// or after the constant when none came (MAXDWORD, MAXDWORD, constant). False
// for any other, and `out` is then left as it was.
inline bool TimeoutsOf(const COMMTIMEOUTS& to, Timeouts& out) {
    if (to.ReadIntervalTimeout != MAXDWORD) return false;
    const bool atOnce = to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0;
    const bool firstByte = to.ReadTotalTimeoutMultiplier == MAXDWORD && to.ReadTotalTimeoutConstant != 0 &&
                           to.ReadTotalTimeoutConstant != MAXDWORD;
    if (!atOnce && !firstByte) return false;
    out.readWaitMs = firstByte ? to.ReadTotalTimeoutConstant : 0;
    out.writeMultiplier = to.WriteTotalTimeoutMultiplier;
    out.writeConstant = to.WriteTotalTimeoutConstant;
    return true;
}

// One open port of any kind, behind its handle. A call that fails says why
// by SetLastError (Fail) and returns FALSE.
class OpenPort {
public:
    // Lets go of what the port holds and gives it back to its kind; its
    // handle is gone already.
    virtual void Close() = 0;
    virtual BOOL SetCommState(const DCB& dcb) = 0;
    // At most n bytes into buffer; `got` counts them (0: none queued).
    virtual BOOL Read(void* buffer, DWORD n, DWORD& got) = 0;
    // `done` counts the bytes that went out before the write time-out.
    virtual BOOL Write(const void* buffer, DWORD n, DWORD& done) = 0;
    // The bytes received and not read, and those not yet sent.
    virtual BOOL Queues(DWORD& in, DWORD& out) = 0;
    // Discards what was received (`in`) and what is not yet sent (`out`).
    virtual BOOL Purge(bool in, bool out) = 0;

    Timeouts timeouts;
    // What the trace names the port by (trace.h): its COM number and kind.
    int com = -1;
    const char* kind = "";

protected:
    // Ports live in their kind's pool (pool.h) and are never deleted.
    ~OpenPort() = default;
};

// A CreateFileA, as every kind is asked it.
struct OpenRequest {
    const char* name;  // "\\.\COMn"
    int com;           // n, -1 when the name is not of that form
    DWORD access;
    DWORD shareMode;
    DWORD disposition;
    DWORD flags;
};

// One kind of port: it tells a name of its own and opens it.
class PortKind {
public:
    // False when `request` names no port of this kind. True when it does:
    // `opened` is then the port, or nullptr when its open failed (Fail said why).
    virtual bool Open(const OpenRequest& request, OpenPort*& opened) = 0;
    // The kind's name in the trace: "tty", "net".
    virtual const char* Name() const = 0;

protected:
    ~PortKind() = default;
};

// Says `code` by SetLastError; returns FALSE, for `return Fail(...)`.
BOOL Fail(DWORD code);

}  // namespace serial::posix

#endif
