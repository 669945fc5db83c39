// SPDX-License-Identifier: MIT
// A tty's state from what was seen of it, as the open, the port list and
// the command line all decide it: which observation weighs first, and what
// an exclusive and a shared open do with each state.
#include "tty_state.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

using serial::posix::PortState;
using serial::tty::NodeObservation;
using serial::tty::TtyNodeKind;

NodeObservation Seen(void (*change)(NodeObservation&)) {
    NodeObservation o;
    change(o);
    return o;
}

TEST(TtyState, TheFirstThingSeenThatKeepsUsOutDecides) {
    struct Case {
        const char* what;
        NodeObservation seen;
        PortState state;
    };
    const Case cases[] = {
        {"nothing in the way", Seen([](NodeObservation&) {}), PortState::Free},
        {"no node in the table", Seen([](NodeObservation& o) { o.mapped = false; o.present = false; }),
         PortState::NoSuchPort},
        {"no node", Seen([](NodeObservation& o) { o.present = false; }), PortState::Absent},
        {"no node, its UART another driver's", Seen([](NodeObservation& o) { o.present = false; o.takenByDriver = true; }),
         PortState::TakenByDriver},
        {"a regular file with a lock file", Seen([](NodeObservation& o) {
             o.characterDevice = false;
             o.lockFile = serial::tty::LockState::HeldByOther;
         }),
         PortState::NotADevice},
        // sysfs is asked before anyone who holds the node: a holder of a
        // node without a UART holds no port.
        {"no UART, held", Seen([](NodeObservation& o) { o.noUart = true; o.holders = 2; }), PortState::NoUart},
        {"a serial node beyond the driver's ports, held",
         Seen([](NodeObservation& o) { o.kind = TtyNodeKind::NoPort; o.holders = 1; }), PortState::NoUart},
        {"/dev/null, held", Seen([](NodeObservation& o) { o.kind = TtyNodeKind::NotATty; o.holders = 1; }),
         PortState::NotASerialDevice},
        // /dev/tty is held by every shell, and /dev/console may be the kernel's console.
        {"/dev/tty, held", Seen([](NodeObservation& o) { o.kind = TtyNodeKind::NotAPort; o.holders = 3; }),
         PortState::NotAPort},
        {"/dev/console, the kernel's console",
         Seen([](NodeObservation& o) { o.kind = TtyNodeKind::NotAPort; o.console = true; }), PortState::NotAPort},
        {"the console, nobody holds it", Seen([](NodeObservation& o) { o.console = true; }), PortState::Console},
        {"the console, not permitted", Seen([](NodeObservation& o) { o.console = true; o.permitted = false; }),
         PortState::Console},
        // Who holds it cannot be told to a user who may not open it anyway;
        // what to do about the permission can.
        {"not permitted, held", Seen([](NodeObservation& o) { o.permitted = false; o.holders = 1; }),
         PortState::NotPermitted},
        {"held, locked, a lock file", Seen([](NodeObservation& o) {
             o.holders = 1;
             o.fileLockHolder = 42;
             o.lockFile = serial::tty::LockState::HeldByOther;
         }),
         PortState::HeldByProcesses},
        {"a flock by a process of another namespace", Seen([](NodeObservation& o) { o.fileLockHolder = -1; }),
         PortState::HeldByFileLock},
        {"a lock file of a live process", Seen([](NodeObservation& o) { o.lockFile = serial::tty::LockState::HeldByOther; }),
         PortState::HeldByLockFile},
        {"a lock file that names no process", Seen([](NodeObservation& o) { o.lockFile = serial::tty::LockState::Unreadable; }),
         PortState::HeldByLockFile},
        {"a stale lock file", Seen([](NodeObservation& o) { o.lockFile = serial::tty::LockState::Free; }),
         PortState::Free},
        // An open that failed tells only when nothing seen does.
        {"held, and the open failed", Seen([](NodeObservation& o) {
             o.holders = 1;
             o.open = {true, ERROR_ACCESS_DENIED, EBUSY};
         }),
         PortState::HeldByProcesses},
        {"EBUSY on a pty nothing holds", Seen([](NodeObservation& o) {
             o.pty = true;
             o.open = {true, ERROR_ACCESS_DENIED, EBUSY};
         }),
         PortState::LeftExclusive},
        // A real device loses the mark with its last close: someone holds it.
        {"EBUSY on a real device", Seen([](NodeObservation& o) { o.open = {true, ERROR_ACCESS_DENIED, EBUSY}; }),
         PortState::InUse},
        {"refused by a flock at the open", Seen([](NodeObservation& o) {
             o.pty = true;
             o.open = {true, ERROR_ACCESS_DENIED, 0};
         }),
         PortState::InUse},
        {"line settings the driver cannot make", Seen([](NodeObservation& o) {
             o.open = {true, ERROR_INVALID_PARAMETER, 0};
         }),
         PortState::Refused},
        {"the device failed the open", Seen([](NodeObservation& o) { o.open = {true, ERROR_GEN_FAILURE, EIO}; }),
         PortState::Refused},
    };
    for (const Case& c : cases) EXPECT_EQ(serial::tty::StateOf(c.seen), c.state) << c.what;
}

TEST(TtyState, AnExclusiveOpenIsKeptOutByHoldersAndASharedOneIsNot) {
    struct Case {
        PortState state;
        DWORD exclusive;
        DWORD shared;
    };
    const Case cases[] = {
        {PortState::Free, ERROR_SUCCESS, ERROR_SUCCESS},
        // Not decided before the open: its own open() tells, with the errno
        // the command line needs.
        {PortState::Absent, ERROR_SUCCESS, ERROR_SUCCESS},
        {PortState::NotPermitted, ERROR_SUCCESS, ERROR_SUCCESS},
        // Never opened: there is no port, or opening it does something (a
        // FIFO's open wakes its writer, /dev/tty is the opener's terminal).
        {PortState::NoUart, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {PortState::NotADevice, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {PortState::NotASerialDevice, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {PortState::NotAPort, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {PortState::Console, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {PortState::HeldByProcesses, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {PortState::HeldByFileLock, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {PortState::HeldByLockFile, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial::tty::RefusalOf(c.state, true), c.exclusive) << static_cast<int>(c.state);
        EXPECT_EQ(serial::tty::RefusalOf(c.state, false), c.shared) << static_cast<int>(c.state);
    }
}

}  // namespace
