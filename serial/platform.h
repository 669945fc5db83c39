// SPDX-License-Identifier: MIT
// The Win32 serial calls: from the platform on Windows, from our own layer elsewhere.
#ifndef TOLVO_SERIAL_PLATFORM_H
#define TOLVO_SERIAL_PLATFORM_H

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "posix/win32_serial.h"
#endif

#endif
