// SPDX-License-Identifier: MIT
// The Win32 serial calls, each handed to the kind of port it is made on: a
// COM number configured as a network port opens that, any other its device node.
#include "port_kinds.h"
#include "port_resolver.h"

// Resolve decides the kind of port once, from the name: it yields a network configuration or fills
// `path` with a device node. Later calls no longer see the name and ask net_port::Owns about the
// handle instead. A name that does not resolve sets the last error here, before either kind is
// called. The security attributes and the template handle are ignored.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    char path[PATH_MAX];
    const posix_serial::ResolvedPort port = posix_serial::Resolve(lpFileName, path, sizeof path);
    switch (port.name) {
        case posix_serial::NameResult::Mapped: break;
        case posix_serial::NameResult::NoSuchPort: SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_HANDLE_VALUE;
        case posix_serial::NameResult::BadName: SetLastError(ERROR_INVALID_NAME); return INVALID_HANDLE_VALUE;
    }
    if (port.network)
        return net_port::Open(*port.network, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
    return tty_port::CreateFileA(posix_serial::ComNumberOf(lpFileName), path, dwDesiredAccess, dwShareMode,
                                 dwCreationDisposition, dwFlagsAndAttributes);
}

// `h` is evaluated twice, so pass a plain variable. Whatever Owns does not claim goes to tty_port.
// The ## drops the comma when there are no further arguments, as in CloseHandle.
#define TOLVO_DISPATCH(call, h, ...) (net_port::Owns(h) ? net_port::call(h, ##__VA_ARGS__) : tty_port::call(h, ##__VA_ARGS__))

BOOL CloseHandle(HANDLE h) { return TOLVO_DISPATCH(CloseHandle, h); }
BOOL SetCommState(HANDLE h, LPDCB dcb) { return TOLVO_DISPATCH(SetCommState, h, dcb); }
BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) { return TOLVO_DISPATCH(SetCommTimeouts, h, to); }
// The OVERLAPPED pointer stops here, as in WriteFile: neither kind of port is told of it.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD n, LPDWORD read, LPOVERLAPPED) {
    return TOLVO_DISPATCH(ReadFile, h, buffer, n, read);
}
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD n, LPDWORD written, LPOVERLAPPED) {
    return TOLVO_DISPATCH(WriteFile, h, buffer, n, written);
}
BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) { return TOLVO_DISPATCH(ClearCommError, h, errors, stat); }
BOOL PurgeComm(HANDLE h, DWORD flags) { return TOLVO_DISPATCH(PurgeComm, h, flags); }
