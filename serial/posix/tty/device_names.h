// SPDX-License-Identifier: MIT
// How Win32 COM device names map onto Linux serial device nodes.
#ifndef TOLVO_DEVICE_NAMES_H
#define TOLVO_DEVICE_NAMES_H

#include <cstddef>

namespace serial::tty {

constexpr int kMaxComNumber = 128;

enum class NameResult {
    Mapped,      // out holds the device node of the COM number
    NoSuchPort,  // a COM name, but a number the table does not cover
    BadName      // not a COM device name at all
};

// Maps "\\.\COMn" to its node. Where the system keeps stable numbers for USB
// adapters, COM 33-96 are their links (stable_names.h); otherwise, and for
// the other COM numbers, the fixed table:
//   COM 1-32 -> /dev/ttyS0-31,    COM 33-64  -> /dev/ttyUSB0-31,
//   COM 65-96 -> /dev/ttyACM0-31, COM 97-128 -> /dev/ttyAMA0-31.
NameResult DevicePathFor(const char* win32Name, char* out, std::size_t outLen);

// In-process seam for tests: point COM n at another node (a pty), or back at
// its table entry with nullptr. The program itself never calls this.
void OverrideDevicePath(int comNumber, const char* path);

// The COM number of a "\\.\COMn" name, or -1 when it is not of that form.
int ComNumberOf(const char* win32Name);

}  // namespace serial::tty

#endif
