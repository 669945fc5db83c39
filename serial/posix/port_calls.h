// SPDX-License-Identifier: MIT
// The Win32 serial calls on a handle of the layer's table (handle_table.h),
// each written once for every kind of port and every platform: the POSIX
// layer's Win32 names (win32_calls.cpp) are these, and the Windows program
// sends the calls on a network port's handle here (windows/calls.cpp). Each
// checks the handle and the arguments and hands the call to the port.
#ifndef TOLVO_PORT_CALLS_H
#define TOLVO_PORT_CALLS_H

#include "port.h"

namespace serial::posix {

BOOL ClosePort(HANDLE h);
// The DCB checked as a local driver checks it, for every kind alike.
BOOL SetPortState(HANDLE h, LPDCB dcb);
BOOL SetPortTimeouts(HANDLE h, LPCOMMTIMEOUTS timeouts);
// `count` is 0 unless the port says more, also when the handle is refused.
BOOL ReadPort(HANDLE h, LPVOID buffer, DWORD n, DWORD& count);
BOOL WritePort(HANDLE h, LPCVOID buffer, DWORD n, DWORD& count);
BOOL PortQueues(HANDLE h, LPDWORD errors, LPCOMSTAT stat);
BOOL PurgePort(HANDLE h, DWORD flags);

}  // namespace serial::posix

#endif
