// SPDX-License-Identifier: MIT
// What sysfs tells about a tty without opening it: whether a UART is behind a
// serial node, and which USB device (adapter and interface) a node belongs to,
// so that an adapter that was unplugged and plugged back is found again under
// the name the kernel gave it this time.
#ifndef TOLVO_POSIX_SYSFS_TTY_H
#define TOLVO_POSIX_SYSFS_TTY_H

#include <cstddef>
#include <sys/types.h>

namespace serial::tty {

// True when sysfs says that the serial node has no UART behind it (the kernel
// makes /dev/ttyS* nodes for ports it never found; their "type" is 0).
bool NoUartBehind(dev_t rdev);

// True when a driver that is not a tty's has the character device: the
// kernel's list of tty drivers (/proc/tty/drivers), read whole, has none for
// it, and its list of drivers (/proc/devices) has one for its major number.
// /dev/null or a watchdog at a COM number's path is no serial port, and
// opening it may do harm. False when a list cannot be read or holds a line
// of another form, and for a node whose driver is not loaded at all (its
// open says that no device is behind it).
bool IsNonTtyDevice(dev_t rdev);

// True when the tty is where the kernel writes its console messages.
bool IsKernelConsole(dev_t rdev);

// The identity of the USB device and interface the tty belongs to: its
// vendor, product and serial number, or, without a serial number, the USB
// port it is plugged into. False for a tty that is not on USB.
bool UsbIdentity(dev_t rdev, char* out, std::size_t size);

// Remembers which USB device COM `comNumber` reached (nothing for a tty not
// on USB), so that a later open of the same COM number can find it again.
void RememberDevice(int comNumber, dev_t rdev);

// When COM `comNumber`'s node is gone but the USB device it last reached is
// back under another name of the same family (ttyUSB1 for ttyUSB0, say),
// writes that node's path to `path` and returns true.
bool FindReplugged(int comNumber, const char* missingPath, char* path, std::size_t size);

// In-process seam for tests: sysfs, the device nodes and the lists of
// drivers under another root (ROOT/sys, ROOT/dev, ROOT/proc/tty/drivers,
// ROOT/proc/devices), or back to /sys, /dev and /proc with nullptr.
void OverrideSystemRoot(const char* root);

// Where the device nodes are now: /dev, or ROOT/dev (for the port list).
const char* DeviceNodeRoot();

// Where sysfs is now: /sys, or ROOT/sys.
const char* SysfsRoot();

}  // namespace serial::tty

#endif
