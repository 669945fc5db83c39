// SPDX-License-Identifier: MIT
// The Win32 serial calls over termios. Only what the port table relies on is
// offered: exclusive synchronous opens of COM devices, plain line settings
// without flow control, reads that return at once or as soon as a first byte
// came, writes bounded by the total write time-out, and queue counts.
#include "tty_port.h"

#include "handle_table.h"

#include "custom_baud.h"
#include "device_names.h"
#include "holders.h"
#include "line_settings.h"
#include "lock_file.h"
#include "sysfs_tty.h"
#include "tty_state.h"

#include <atomic>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace serial::tty {
namespace {

thread_local int gLastOpenErrno = 0;

using posix::Fail;

DWORD OpenError(int e) {
    switch (e) {
        // No such node, or a node with no device behind it (a /dev/ttyS* the
        // kernel made without a UART fails with EIO): Windows has no such port.
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case EIO:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EBUSY:
        case EWOULDBLOCK:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD IoError(int e) {
    switch (e) {
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;  // EIO, ENXIO, ENODEV: the device went away
    }
}

// Ptys and some drivers have no modem lines; that is not a failure of the call.
bool IgnorableModemError(int e) { return e == EINVAL || e == ENOTTY; }

// A read() of 0 on a tty opened non-blocking means end of file: the device hung up.
bool HungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Errors by which a tty says that its device is gone (an unplugged adapter).
bool DeviceGone(int e) { return e == EIO || e == ENODEV || e == ENXIO; }

// Undoes an open: our TIOCEXCL (fails harmlessly on a vanished device), our
// lock file, and the descriptor, whose close also drops the flock.
void CloseDescriptor(int fd, bool tiocExcl, PortLock& lock) {
    if (tiocExcl) ioctl(fd, TIOCNXCL);
    ReleaseLock(lock);
    close(fd);
}

std::atomic<bool> ptyJudgedAsLine{false};

bool IsPty(int fd) {
    struct stat st;
    return !ptyJudgedAsLine && fstat(fd, &st) == 0 && IsPtySlave(st.st_rdev);
}

// Whether the driver took the line settings asked for. A driver that cannot
// make a speed or a character size keeps another one and says so only in the
// settings it reports back. A pty has no line: it always reports 8 data bits
// and no parity, so only its speed and stop bits are compared.
// Both speeds are read as the kernel's numbers: glibc's cfgetispeed reads the
// output's bits and would not see an input left at another rate.
speed_t StandardSpeed(DWORD baud);

bool SettingsTook(int fd, const termios& asked, DWORD baud) {
    termios got;
    if (tcgetattr(fd, &got) != 0) return false;
    tcflag_t compared = CSTOPB;
    if (!IsPty(fd)) compared |= CSIZE | PARENB | PARODD | CMSPAR;
    if ((got.c_cflag & compared) != (asked.c_cflag & compared)) return false;
    LineSpeeds speeds;
    if (GetSpeeds(fd, &speeds) != 0) {
        // Linux has answered TCGETS2 since 2.6.20, but qemu-user does not
        // (ENOSYS), and the ARM builds are tested under it. A standard speed
        // is then read from termios itself: the output's code, and the input's
        // bits (CIBAUD, 16 bits up) zero, which is "as the output", or the same.
        const speed_t speed = StandardSpeed(baud);
        if (errno != ENOSYS || speed == B0) return false;
        const tcflag_t input = (got.c_cflag & CIBAUD) >> 16;
        return (got.c_cflag & CBAUD) == speed && (input == B0 || input == speed);
    }
    // A driver may report the rate its divisor really makes; within 3 % a
    // receiver still reads every character, as a Windows driver allows.
    auto near = [baud](unsigned actual) {
        const double ratio = static_cast<double>(actual) / static_cast<double>(baud);
        return ratio > 0.97 && ratio < 1.03;
    };
    return near(speeds.output) && near(speeds.input);
}

speed_t StandardSpeed(DWORD baud) {
    switch (baud) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: return B0;
    }
}

int SetModemLine(int fd, bool on, int line) {
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0 || IgnorableModemError(errno)) return 0;
    return -1;
}

// Ports come from a fixed pool, so opening one allocates nothing.
struct Port final : posix::OpenPort {
    int fd = -1;  // -1 once the device went away: the handle stays, dead
    bool tiocExcl = false;  // TIOCEXCL was set and must be undone on close
    pid_t opener = 0;       // the process that opened it: a forked child's exit leaves it be
    PortLock lock;

    void Close() override;

    BOOL SetCommState(const DCB& dcb) override {
        if (fd < 0) return Fail(ERROR_GEN_FAILURE);
        termios before;
        if (tcgetattr(fd, &before) != 0) return IoFailure(errno);
        termios t = before;
        DWORD error = ERROR_SUCCESS;
        if (!TermiosFromDcb(dcb, t, error)) return Fail(error);
        // A refusal changes nothing, as a failed SetCommState on Windows
        // leaves the previous state: a driver that did not take the whole
        // record kept the rest of it (a mini UART keeps INPCK without its
        // parity), and the next open would start from that. The kernel's
        // termios2 keeps a custom rate too; qemu-user has none (ENOSYS), and
        // termios alone is put back there.
        SavedLine saved;
        const bool savedWhole = SaveLine(fd, &saved) == 0;
        auto putBack = [&] {
            const int e = errno;
            if (!savedWhole || RestoreLine(fd, saved) != 0) tcsetattr(fd, TCSANOW, &before);
            errno = e;
        };

        const speed_t speed = StandardSpeed(dcb.BaudRate);
        if (speed != B0) {
            cfsetispeed(&t, speed);
            cfsetospeed(&t, speed);
        }
        // glibc's speed calls set only the output's bits; the kernel's input bits
        // (CIBAUD) come back from tcgetattr as an earlier custom or refused rate
        // left them, and the input would stay at that rate. Cleared, the kernel
        // gives the input the output's rate.
        t.c_cflag &= ~CIBAUD;
        if (tcsetattr(fd, TCSANOW, &t) != 0) {
            putBack();  // a driver may fail the call having taken some of it
            return IoFailure(errno);
        }
        if (speed == B0 && SetArbitraryBaud(fd, dcb.BaudRate) != 0) {
            putBack();
            return IoFailure(errno);
        }
        // tcsetattr succeeds when the driver took only some of the settings; a
        // Windows driver refuses a speed it cannot make.
        if (!SettingsTook(fd, t, dcb.BaudRate)) {
            putBack();
            return Fail(ERROR_INVALID_PARAMETER);
        }

        if (SetModemLine(fd, dcb.fDtrControl == DTR_CONTROL_ENABLE, TIOCM_DTR) != 0 ||
            SetModemLine(fd, dcb.fRtsControl == RTS_CONTROL_ENABLE, TIOCM_RTS) != 0)
            return IoFailure(errno);
        return TRUE;
    }

    BOOL Read(void* buffer, DWORD n, DWORD& got) override {
        if (fd < 0) return Fail(ERROR_GEN_FAILURE);
        if (n == 0) return TRUE;
        if (timeouts.readWaitMs != 0) {
            // Until a byte is there or the wait is over. A hang-up or an error
            // ends it too: the read below then tells which.
            const posix::Deadline until = posix::Deadline::In(timeouts.readWaitMs);
            for (int left = until.PollMs(); left > 0; left = until.PollMs()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, left) >= 0 || errno != EINTR) break;  // only a signal waits again, for what is left
            }
        }
        for (;;) {
            const ssize_t r = read(fd, buffer, n);
            if (r > 0) {
                got = static_cast<DWORD>(r);
                return TRUE;
            }
            if (r == 0) return HungUp(fd) ? LetGo() : TRUE;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return TRUE;  // nothing queued
            return IoFailure(errno);
        }
    }

    BOOL Write(const void* buffer, DWORD n, DWORD& done) override {
        if (fd < 0) return Fail(ERROR_GEN_FAILURE);
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        const posix::Deadline until = timeouts.WriteDeadline(n);
        while (done < n) {
            const ssize_t w = write(fd, bytes + done, n - done);
            if (w > 0) {
                done += static_cast<DWORD>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                if (done == 0) return IoFailure(errno);
                break;  // the short count tells the caller; the next call reports the error
            }
            const int wait = until.PollMs();
            if (wait == 0) break;  // timed out: report what went out
            pollfd p{fd, POLLOUT, 0};
            const int pr = poll(&p, 1, wait);
            if (pr < 0 && errno != EINTR) {
                if (done == 0) return Fail(IoError(errno));
                break;
            }
            // On POLLHUP/POLLERR the next write() fails and ends the loop.
        }
        return TRUE;
    }

    BOOL Queues(DWORD& inQueue, DWORD& outQueue) override {
        if (fd < 0) return Fail(ERROR_GEN_FAILURE);
        int in = 0;
        int out = 0;
        if (ioctl(fd, TIOCINQ, &in) != 0 || ioctl(fd, TIOCOUTQ, &out) != 0) return IoFailure(errno);
        inQueue = static_cast<DWORD>(in);
        outQueue = static_cast<DWORD>(out);
        return TRUE;
    }

    BOOL Purge(bool in, bool out) override {
        if (fd < 0) return Fail(ERROR_GEN_FAILURE);
        // tcflush drops what the line discipline holds and what the driver has
        // received but not yet handed to it, in one go.
        if ((in || out) && tcflush(fd, in && out ? TCIOFLUSH : in ? TCIFLUSH : TCOFLUSH) != 0)
            return IoFailure(errno);
        return TRUE;
    }

private:
    void Drop() {
        // A forked child that closes its copy leaves the parent's mark, as its lock file.
        if (fd >= 0) CloseDescriptor(fd, tiocExcl && opener == getpid(), lock);
        fd = -1;
        tiocExcl = false;
    }

    // A device that went away is let go at once: while we keep its descriptor,
    // the kernel keeps its name too, and a USB adapter plugged back in would come
    // back under another one. The handle stays valid until CloseHandle, and every
    // call on it fails at once.
    BOOL LetGo() {
        Drop();
        return Fail(ERROR_GEN_FAILURE);
    }

    // An IO error of a call: a vanished device is let go, any other is reported.
    BOOL IoFailure(int e) { return DeviceGone(e) ? LetGo() : Fail(IoError(e)); }
};

posix::Pool<Port, 256> gPorts;

void Port::Close() {
    Drop();
    gPorts.Free(*this);
}

// Our lock files go with the program, also when it ends with ports open, and
// so does our TIOCEXCL: the kernel drops it only at the tty's last close, and
// a far end that keeps the tty open too (socat on a pty) would otherwise keep
// every later opener but root out of a port no one holds.
struct PortsAtExit {
    ~PortsAtExit() {
        gPorts.ForEachClaimed([](Port& p) {
            if (p.fd >= 0 && p.tiocExcl && p.opener == getpid()) ioctl(p.fd, TIOCNXCL);
            ReleaseLock(p.lock);
        });
    }
} gPortsAtExit;

// COM `comNumber`, whose node the name resolved to is `path` (the node found
// again, should the adapter have come back under another name, takes its
// place); nullptr when it does not open.
Port* OpenTty(int comNumber, char (&path)[PATH_MAX], DWORD dwDesiredAccess, DWORD dwShareMode,
              DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes) {
    if (dwCreationDisposition != OPEN_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) {  // only synchronous I/O is offered
        Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const bool wantRead = dwDesiredAccess & GENERIC_READ;
    const bool wantWrite = dwDesiredAccess & GENERIC_WRITE;
    const int access = wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;

    struct stat st;
    int found = stat(path, &st);
    // On Windows an adapter keeps its COM number when it is plugged back in;
    // here the kernel may have given it another name. Find it by what it is.
    char replugged[PATH_MAX];
    if (found != 0 && errno == ENOENT && FindReplugged(comNumber, path, replugged, sizeof replugged)) {
        std::memcpy(path, replugged, sizeof path);
        found = stat(path, &st);
    }
    const bool exclusiveOpen = dwShareMode == 0;
    // What decides before the open, looked at in the order StateOf weighs
    // it, each only while nothing before it decided: what is at the path,
    // sysfs and the lists of drivers, and for an exclusive open the other
    // holders and the lock file.
    NodeObservation seen;
    seen.present = found == 0;
    seen.characterDevice = seen.present && S_ISCHR(st.st_mode);
    bool mayBePort = seen.characterDevice;  // a tty that may be a port, as far as looked
    if (mayBePort) {
        seen.noUart = NoUartBehind(st.st_rdev);
        if (!seen.noUart) seen.kind = KindOfNode(st.st_rdev, nullptr, 0);
        mayBePort = !seen.noUart && seen.kind == TtyNodeKind::Port;
        if (exclusiveOpen && mayBePort) {
            seen.console = IsKernelConsole(st.st_rdev);
            seen.holders = !seen.console && HeldByAnotherProcess(st) ? 1 : 0;
        }
    }
    if (exclusiveOpen && mayBePort && !seen.console && seen.holders == 0) seen.lockFile = ReadLock(path).state;
    const DWORD refusal = RefusalOf(StateOf(seen), exclusiveOpen);
    if (refusal != ERROR_SUCCESS) {
        Fail(refusal);
        return nullptr;
    }

    // O_NONBLOCK: a port without carrier must not hold the open.
    const int fd = open(path, access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        gLastOpenErrno = errno;
        Fail(OpenError(errno));
        return nullptr;
    }
    PortLock lock;
    bool tiocExcl = false;  // set by us: to be undone if the open fails after all
    auto failWith = [fd, &lock, &tiocExcl](DWORD code) {
        CloseDescriptor(fd, tiocExcl, lock);
        Fail(code);
        return static_cast<Port*>(nullptr);
    };
    if (!isatty(fd)) return failWith(DeviceGone(errno) ? ERROR_FILE_NOT_FOUND : ERROR_NOT_SUPPORTED);

    if (exclusiveOpen) {
        // flock keeps out other cooperating openers (root too); the lock file
        // those that look for one; TIOCEXCL, set last so that a refusal never
        // clears another holder's, every other open by a process not root.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return failWith(OpenError(errno));
        if (TakeLock(path, lock) == TakeResult::Refused)
            return failWith(ERROR_ACCESS_DENIED);
        if (ioctl(fd, TIOCEXCL) == 0)
            tiocExcl = true;
        else if (!IgnorableModemError(errno))
            return failWith(OpenError(errno));
    }
    Port* port = gPorts.Claim();
    if (!port) return failWith(ERROR_TOO_MANY_OPEN_FILES);
    port->fd = fd;
    port->tiocExcl = tiocExcl;
    port->opener = getpid();
    port->lock = lock;
    port->timeouts = {};
    struct stat opened;
    if (fstat(fd, &opened) == 0) RememberDevice(comNumber, opened.st_rdev);
    return port;
}

class TtyKind final : public posix::PortKind {
public:
    const char* Name() const override { return "tty"; }
    bool Open(const posix::OpenRequest& request, posix::OpenPort*& opened) override {
        gLastOpenErrno = 0;
        char path[PATH_MAX];
        switch (DevicePathFor(request.name, path, sizeof path)) {
            case NameResult::Mapped:
                opened = OpenTty(request.com, path, request.access, request.shareMode, request.disposition,
                                 request.flags);
                break;
            case NameResult::NoSuchPort: Fail(ERROR_FILE_NOT_FOUND); break;
            case NameResult::BadName: Fail(ERROR_INVALID_NAME); break;
        }
        return true;
    }
};

}  // namespace

posix::PortKind& Kind() {
    static TtyKind kind;
    return kind;
}

int LastOpenErrno() { return gLastOpenErrno; }

void JudgePtyFrameForTests(bool asLine) { ptyJudgedAsLine = asLine; }

}  // namespace serial::tty
