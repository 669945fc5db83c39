// SPDX-License-Identifier: MIT
// The Win32 serial calls, each handed to the kind of port it is made on: a
// COM number configured as a network port opens that, any other its device node.
#include "device_names.h"
#include "net/network_config.h"
#include "port_kinds.h"

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    netports::NetworkPort network;
    if (netports::ConfiguredPort(posix_serial::ComNumberOf(lpFileName), network))
        return net_port::Open(network, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
    return tty_port::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                 dwFlagsAndAttributes);
}

#define TOLVO_DISPATCH(call, h, ...) (net_port::Owns(h) ? net_port::call(h, ##__VA_ARGS__) : tty_port::call(h, ##__VA_ARGS__))

BOOL CloseHandle(HANDLE h) { return TOLVO_DISPATCH(CloseHandle, h); }
BOOL SetCommState(HANDLE h, LPDCB dcb) { return TOLVO_DISPATCH(SetCommState, h, dcb); }
BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) { return TOLVO_DISPATCH(SetCommTimeouts, h, to); }
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD n, LPDWORD read, LPOVERLAPPED) {
    return TOLVO_DISPATCH(ReadFile, h, buffer, n, read);
}
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD n, LPDWORD written, LPOVERLAPPED) {
    return TOLVO_DISPATCH(WriteFile, h, buffer, n, written);
}
BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) { return TOLVO_DISPATCH(ClearCommError, h, errors, stat); }
BOOL PurgeComm(HANDLE h, DWORD flags) { return TOLVO_DISPATCH(PurgeComm, h, flags); }
