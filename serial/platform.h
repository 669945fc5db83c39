// SPDX-License-Identifier: MIT
// The Win32 serial calls the port table makes, in one namespace on every
// platform, so that the table is written once: serial::calls. Off Windows
// they are our own layer's (posix/); on Windows a network port's handle goes
// to the same layer's network kind, every other to kernel32 (windows/).
#ifndef TOLVO_SERIAL_PLATFORM_H
#define TOLVO_SERIAL_PLATFORM_H

#ifdef _WIN32
#include "windows/calls.h"
#else
#include "posix/win32_serial.h"

namespace serial::calls {
using ::ClearCommError;
using ::CloseHandle;
using ::CreateFileA;
using ::GetLastError;
using ::PurgeComm;
using ::ReadFile;
using ::SetCommState;
using ::SetCommTimeouts;
using ::WriteFile;
}  // namespace serial::calls
#endif

#endif
