// SPDX-License-Identifier: MIT
// UUCP lock files (/var/lock/LCK..<device>): the convention by which minicom,
// cu and Qt-based terminals say that a port is theirs. We honour theirs and
// write our own while we hold a port.
#ifndef TOLVO_POSIX_LOCK_FILE_H
#define TOLVO_POSIX_LOCK_FILE_H

#include <cstddef>
#include <sys/types.h>

namespace serial::tty {

// The lock we hold on one port; empty while none.
struct PortLock {
    char path[256] = {};
    dev_t dev = 0;  // identity of the file we made, so that we never remove another's
    ino_t ino = 0;
    pid_t owner = 0;  // a forked child must not remove its parent's lock
};

enum class LockState {
    Free,          // no lock file, or a stale one (its process is gone)
    HeldByOther,   // a live process other than this one names it
    HeldBySelf,    // it names this process
    Unreadable     // something is there, but names no process we can read (or is no regular file)
};

struct LockInfo {
    LockState state = LockState::Free;
    pid_t pid = 0;
};

// The PID a lock file's first bytes name: ASCII (the usual "%10d\n", or a
// first line of digits, as Qt writes it) or the old binary int of 4 bytes;
// 0 if they name none.
pid_t ParseLockPid(const char* buf, size_t len);

// The lock file's name for the device node; false when it does not fit.
bool LockPathFor(const char* devicePath, char* out, size_t size);

// What the lock file of the device node says now. Reads only.
LockInfo ReadLock(const char* devicePath);

// The same for a lock file named already (by LockPathFor).
LockInfo ReadLockAt(const char* lockPath);

// Whether a lock in this state keeps us out: another live process's, or one
// we cannot read (held, to be safe).
inline bool KeepsUsOut(LockState state) {
    return state == LockState::HeldByOther || state == LockState::Unreadable;
}

enum class TakeResult {
    Taken,      // our lock file is in place
    Refused,    // someone else's live lock is there
    NotUsed     // no lock directory we may write, or another user's stale
                // lock we may not remove: go on without a lock file
};

// Puts our lock file in place, created whole in one step (written as an
// unnamed file, or under a random new name, then linked). A stale lock, or one naming this process, is
// taken over: call it only once the port's flock is ours, so that no other
// handle of this process holds the port.
TakeResult TakeLock(const char* devicePath, PortLock& lock);

// Removes our lock file, if it is still the one we made.
void ReleaseLock(PortLock& lock);

// In-process seam for tests: another lock directory, or back to /var/lock
// with nullptr. The program itself never calls this.
void OverrideLockDirectory(const char* dir);

}  // namespace serial::tty

#endif
