// SPDX-License-Identifier: MIT
// The kinds of port behind the Win32 serial calls: a tty device node, or a
// port of a serial device server reached over the network. Each kind has the
// same set of calls; the Win32 names (win32_serial.h) pick one by the name
// opened and then by the handle.
#ifndef TOLVO_PORT_KINDS_H
#define TOLVO_PORT_KINDS_H

#include "win32_serial.h"

#include <climits>

#define TOLVO_PORT_CALLS                                                                                     \
    BOOL CloseHandle(HANDLE hObject);                                                                        \
    BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);                                                            \
    BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);                                       \
    BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead);                                   \
    BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten);                              \
    BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);                                   \
    BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);

namespace tty_port {
// COM `comNumber`, whose node the name resolved to is `path` (the node found
// again, should the adapter have come back under another name, takes its place).
HANDLE CreateFileA(int comNumber, char (&path)[PATH_MAX], DWORD dwDesiredAccess, DWORD dwShareMode,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes);
TOLVO_PORT_CALLS
// The errno with which the device's open() failed in this thread's last
// CreateFileA of a tty, 0 when that call failed before the open or after it
// (or did not fail). Windows says ERROR_ACCESS_DENIED for each kind of "in
// use"; the command line tells EBUSY, a tty marked exclusive, apart.
int LastOpenErrno();
}  // namespace tty_port

namespace netports {
struct NetworkPort;
}

namespace net_port {
HANDLE Open(const netports::NetworkPort& port, DWORD dwDesiredAccess, DWORD dwCreationDisposition,
            DWORD dwFlagsAndAttributes);
// Whether the handle is one of a network port's (open or not).
bool Owns(HANDLE h);
TOLVO_PORT_CALLS
}  // namespace net_port

#undef TOLVO_PORT_CALLS

namespace port_kinds {
// The two reads every kind offers, as Windows defines them: one that returns
// at once (MAXDWORD, 0, 0), and one that returns as soon as a byte is there,
// or after the constant when none came (MAXDWORD, MAXDWORD, constant). False
// for any other; waitMs is how long a read waits for its first byte, 0 for the first.
inline bool ReadWaitOf(const COMMTIMEOUTS& to, DWORD& waitMs) {
    if (to.ReadIntervalTimeout != MAXDWORD) return false;
    const bool atOnce = to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0;
    const bool firstByte = to.ReadTotalTimeoutMultiplier == MAXDWORD && to.ReadTotalTimeoutConstant != 0 &&
                           to.ReadTotalTimeoutConstant != MAXDWORD;
    if (!atOnce && !firstByte) return false;
    waitMs = firstByte ? to.ReadTotalTimeoutConstant : 0;
    return true;
}
}  // namespace port_kinds

#endif
