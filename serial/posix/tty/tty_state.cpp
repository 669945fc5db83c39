// SPDX-License-Identifier: MIT
#include "tty_state.h"

#include <cerrno>

namespace serial::tty {

using posix::PortState;

PortState StateOf(const NodeObservation& seen) {
    if (!seen.mapped) return PortState::NoSuchPort;
    if (!seen.present) return seen.takenByDriver ? PortState::TakenByDriver : PortState::Absent;
    if (!seen.characterDevice) return PortState::NotADevice;
    // sysfs says so (type 0): the kernel makes /dev/ttyS* for ports it never
    // found; nor has a serial driver a port for a minor number it does not have.
    if (seen.noUart || seen.kind == TtyNodeKind::NoPort) return PortState::NoUart;
    // /dev/null, say: whoever has it open does not hold a port.
    if (seen.kind == TtyNodeKind::NotATty) return PortState::NotASerialDevice;
    // /dev/tty, /dev/console, a virtual console: a tty, and no port.
    if (seen.kind == TtyNodeKind::NotAPort) return PortState::NotAPort;
    // Refused as Windows refuses a port in use, whether or not a process has it open.
    if (seen.console) return PortState::Console;
    if (!seen.permitted) return PortState::NotPermitted;
    if (seen.holders > 0) return PortState::HeldByProcesses;
    if (seen.fileLockHolder != 0) return PortState::HeldByFileLock;
    if (KeepsUsOut(seen.lockFile)) return PortState::HeldByLockFile;
    if (!seen.open.failed) return PortState::Free;
    // Free as far as one can see without opening it: the open or the line
    // settings failed on the device itself, or a holder let go just now. A
    // tty marked exclusive (TIOCEXCL) refuses every open but root's with
    // EBUSY. A real device loses the mark with its last close, so a holder
    // is there that cannot be seen from here. A pseudo-terminal keeps it as
    // long as its master is open: a program ended by a signal it could not
    // catch (SIGKILL) leaves it on, with nothing holding the port.
    if (seen.open.error == ERROR_ACCESS_DENIED)
        return seen.open.openErrno == EBUSY && seen.pty ? PortState::LeftExclusive : PortState::InUse;
    return PortState::Refused;
}

DWORD RefusalOf(PortState state, bool exclusive) {
    switch (state) {
        // Windows has no such COM port, nor one for a serial driver's node
        // that names none of its ports.
        case PortState::NoUart: return ERROR_FILE_NOT_FOUND;
        // No port, as a regular file is none, and not even opened: a block
        // device would be opened for writing, a FIFO's open wakes its writer,
        // opening some devices does something (a watchdog starts counting),
        // /dev/tty is the opener's own terminal, and /dev/console and the
        // virtual consoles are the machine's.
        case PortState::NotADevice:
        case PortState::NotASerialDevice:
        case PortState::NotAPort: return ERROR_NOT_SUPPORTED;
        // Windows refuses an exclusive open while anyone has the port open;
        // most Linux programs take no lock, so they are looked for before
        // the open can touch the line.
        case PortState::Console:
        case PortState::HeldByProcesses:
        case PortState::HeldByFileLock:
        case PortState::HeldByLockFile: return exclusive ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        default: return ERROR_SUCCESS;
    }
}

}  // namespace serial::tty
