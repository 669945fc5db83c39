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

// What the kernel's list of tty drivers (/proc/tty/drivers), read whole, and
// its list of drivers (/proc/devices) say of a character device.
enum class TtyNodeKind {
    // A tty of a serial or pty driver, or one that nothing is said against:
    // a list cannot be read or holds a line of another form, or the node's
    // driver is not loaded at all (its open says that no device is behind it).
    Port,
    // No tty driver has it and another driver has its major number: /dev/null
    // or a watchdog at a COM number's path is no serial port, and opening it
    // may do harm.
    NotATty,
    // A tty that is no serial port: /dev/tty (the opener's own controlling
    // terminal), /dev/console, /dev/ptmx, a virtual console, a pty's master.
    NotAPort,
    // A serial driver's major number, none of its minor numbers: a serial
    // node with no port behind it.
    NoPort,
};

// The kind of the character device; for NotAPort, what it is ("the terminal
// alias /dev/tty") in `what`, as the kernel's list names its node (text from
// outside: to be made safe before it is shown). `what` may be null.
TtyNodeKind KindOfNode(dev_t rdev, char* what, std::size_t size);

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
