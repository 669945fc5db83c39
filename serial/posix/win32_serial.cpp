// SPDX-License-Identifier: MIT
// The Win32 serial calls over termios. Only what the port table relies on is
// offered: exclusive synchronous opens of COM devices, plain line settings
// without flow control, reads that return at once or as soon as a first byte
// came, writes bounded by the total write time-out, and queue counts.
#include "port_kinds.h"

#include "custom_baud.h"
#include "device_names.h"
#include "holders.h"
#include "line_settings.h"
#include "lock_file.h"
#include "sysfs_tty.h"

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

namespace {

// Handles point into a fixed pool, so opening a port allocates nothing.
struct Port {
    std::atomic<bool> used{false};
    int fd = -1;  // -1 once the device went away: the handle stays, dead
    bool tiocExcl = false;  // TIOCEXCL was set and must be undone on close
    pid_t opener = 0;       // the process that opened it: a forked child's exit leaves it be
    posix_serial::PortLock lock;
    DWORD writeMultiplier = 0;
    DWORD writeConstant = 0;
    DWORD readWaitMs = 0;  // how long a read waits for its first byte; 0: it returns at once
};

constexpr int kMaxHandles = 256;
Port gPorts[kMaxHandles];
thread_local DWORD gLastError = ERROR_SUCCESS;
thread_local int gLastOpenErrno = 0;

BOOL Fail(DWORD code) {
    gLastError = code;
    return FALSE;
}

// Any value may come in as a handle; only a used entry of the pool is one.
Port* Lookup(HANDLE h) {
    const auto p = reinterpret_cast<std::uintptr_t>(h);
    const auto first = reinterpret_cast<std::uintptr_t>(&gPorts[0]);
    if (p < first || p >= first + sizeof gPorts || (p - first) % sizeof(Port) != 0) return nullptr;
    Port* port = &gPorts[(p - first) / sizeof(Port)];
    return port->used.load(std::memory_order_acquire) ? port : nullptr;
}

Port* Claim() {
    for (Port& p : gPorts) {
        bool expected = false;
        if (p.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return &p;
    }
    return nullptr;
}

// Our lock files go with the program, also when it ends with ports open, and
// so does our TIOCEXCL: the kernel drops it only at the tty's last close, and
// a far end that keeps the tty open too (socat on a pty) would otherwise keep
// every later opener but root out of a port no one holds.
struct PortsAtExit {
    ~PortsAtExit() {
        for (Port& p : gPorts) {
            if (!p.used.load(std::memory_order_acquire)) continue;
            if (p.fd >= 0 && p.tiocExcl && p.opener == getpid()) ioctl(p.fd, TIOCNXCL);
            posix_serial::ReleaseLock(p.lock);
        }
    }
} gPortsAtExit;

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

long long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A read() of 0 on a tty opened non-blocking means end of file: the device hung up.
bool HungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Errors by which a tty says that its device is gone (an unplugged adapter).
bool DeviceGone(int e) { return e == EIO || e == ENODEV || e == ENXIO; }

// Undoes an open: our TIOCEXCL (fails harmlessly on a vanished device), our
// lock file, and the descriptor, whose close also drops the flock.
void CloseDescriptor(int fd, bool tiocExcl, posix_serial::PortLock& lock) {
    if (tiocExcl) ioctl(fd, TIOCNXCL);
    posix_serial::ReleaseLock(lock);
    close(fd);
}

void Drop(Port* port) {
    // A forked child that closes its copy leaves the parent's mark, as its lock file.
    if (port->fd >= 0) CloseDescriptor(port->fd, port->tiocExcl && port->opener == getpid(), port->lock);
    port->fd = -1;
    port->tiocExcl = false;
}

// A device that went away is let go at once: while we keep its descriptor,
// the kernel keeps its name too, and a USB adapter plugged back in would come
// back under another one. The handle stays valid until CloseHandle, and every
// call on it fails at once.
BOOL LetGo(Port* port) {
    Drop(port);
    return Fail(ERROR_GEN_FAILURE);
}

// An IO error of a call: a vanished device is let go, any other is reported.
BOOL IoFailure(Port* port, int e) { return DeviceGone(e) ? LetGo(port) : Fail(IoError(e)); }

bool IsPty(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && posix_serial::IsPtySlave(st.st_rdev);
}

// Whether the driver took the line settings asked for. A driver that cannot
// make a speed or a character size keeps another one and says so only in the
// settings it reports back. A pty has no line: it always reports 8 data bits
// and no parity, so only its speed and stop bits are compared.
bool SettingsTook(int fd, const termios& asked, speed_t speed, DWORD baud) {
    termios got;
    if (tcgetattr(fd, &got) != 0) return false;
    tcflag_t compared = CSTOPB;
    if (!IsPty(fd)) compared |= CSIZE | PARENB | PARODD | CMSPAR;
    if ((got.c_cflag & compared) != (asked.c_cflag & compared)) return false;
    if (speed != B0) return cfgetospeed(&got) == speed && cfgetispeed(&got) == speed;
    unsigned actual = 0;
    if (posix_serial::GetBaud(fd, &actual) != 0) return false;
    // A driver may report the rate its divisor really makes; within 3 % a
    // receiver still reads every character, as a Windows driver allows.
    const double ratio = static_cast<double>(actual) / static_cast<double>(baud);
    return ratio > 0.97 && ratio < 1.03;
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

}  // namespace

DWORD GetLastError() { return gLastError; }
void SetLastError(DWORD dwErrCode) { gLastError = dwErrCode; }

namespace tty_port {

int LastOpenErrno() { return gLastOpenErrno; }

HANDLE CreateFileA(int comNumber, char (&path)[PATH_MAX], DWORD dwDesiredAccess, DWORD dwShareMode,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes) {
    gLastOpenErrno = 0;
    if (dwCreationDisposition != OPEN_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) {  // only synchronous I/O is offered
        Fail(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const bool wantRead = dwDesiredAccess & GENERIC_READ;
    const bool wantWrite = dwDesiredAccess & GENERIC_WRITE;
    const int access = wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;

    struct stat st;
    int found = stat(path, &st);
    // On Windows an adapter keeps its COM number when it is plugged back in;
    // here the kernel may have given it another name. Find it by what it is.
    char replugged[PATH_MAX];
    if (found != 0 && errno == ENOENT && posix_serial::FindReplugged(comNumber, path, replugged, sizeof replugged)) {
        std::memcpy(path, replugged, sizeof path);
        found = stat(path, &st);
    }
    const bool isDevice = found == 0 && S_ISCHR(st.st_mode);
    const posix_serial::TtyNodeKind kind =
        isDevice ? posix_serial::KindOfNode(st.st_rdev, nullptr, 0) : posix_serial::TtyNodeKind::Port;
    // The kernel makes /dev/ttyS* nodes for ports it never found a UART for;
    // Windows has no such COM port, nor one for a serial driver's node that
    // names none of its ports. Told by sysfs and the list of tty drivers,
    // before any open.
    if (isDevice && (posix_serial::NoUartBehind(st.st_rdev) || kind == posix_serial::TtyNodeKind::NoPort)) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Anything there that is not a character device is no port, and is not
    // opened: a block device would be opened for writing, a FIFO's open wakes
    // its writer. Nor is a character device of a driver that is not a tty's
    // (/dev/null, a watchdog: opening some devices does something, a watchdog
    // starts counting), nor a tty that is no port: /dev/tty is the opener's
    // own terminal, /dev/console and the virtual consoles are the machine's.
    if ((found == 0 && !isDevice) || kind == posix_serial::TtyNodeKind::NotATty ||
        kind == posix_serial::TtyNodeKind::NotAPort) {
        Fail(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }

    const bool exclusiveOpen = dwShareMode == 0;
    if (exclusiveOpen) {
        // Windows refuses an exclusive open while anyone has the port open;
        // most Linux programs take no lock, so look for them, and for a lock
        // file, before the open can touch the line.
        // The kernel's console is in use whether or not a process has it open.
        if (isDevice && (posix_serial::IsKernelConsole(st.st_rdev) || posix_serial::HeldByAnotherProcess(st))) {
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (posix_serial::KeepsUsOut(posix_serial::ReadLock(path).state)) {
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }

    // O_NONBLOCK: a port without carrier must not hold the open.
    const int fd = open(path, access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        gLastOpenErrno = errno;
        Fail(OpenError(errno));
        return INVALID_HANDLE_VALUE;
    }
    posix_serial::PortLock lock;
    bool tiocExcl = false;  // set by us: to be undone if the open fails after all
    auto failWith = [fd, &lock, &tiocExcl](DWORD code) {
        CloseDescriptor(fd, tiocExcl, lock);
        Fail(code);
        return INVALID_HANDLE_VALUE;
    };
    if (!isatty(fd)) return failWith(DeviceGone(errno) ? ERROR_FILE_NOT_FOUND : ERROR_NOT_SUPPORTED);

    if (exclusiveOpen) {
        // flock keeps out other cooperating openers (root too); the lock file
        // those that look for one; TIOCEXCL, set last so that a refusal never
        // clears another holder's, every other open by a process not root.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return failWith(OpenError(errno));
        if (posix_serial::TakeLock(path, lock) == posix_serial::TakeResult::Refused)
            return failWith(ERROR_ACCESS_DENIED);
        if (ioctl(fd, TIOCEXCL) == 0)
            tiocExcl = true;
        else if (!IgnorableModemError(errno))
            return failWith(OpenError(errno));
    }
    Port* port = Claim();
    if (!port) return failWith(ERROR_TOO_MANY_OPEN_FILES);
    port->fd = fd;
    port->tiocExcl = tiocExcl;
    port->opener = getpid();
    port->lock = lock;
    port->writeMultiplier = 0;
    port->writeConstant = 0;
    port->readWaitMs = 0;
    struct stat opened;
    if (fstat(fd, &opened) == 0) posix_serial::RememberDevice(comNumber, opened.st_rdev);
    return port;
}

BOOL CloseHandle(HANDLE hObject) {
    Port* port = Lookup(hObject);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    Drop(port);
    port->used.store(false, std::memory_order_release);
    return TRUE;
}

BOOL SetCommState(HANDLE hFile, LPDCB dcb) {
    Port* port = Lookup(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    if (port->fd < 0) return Fail(ERROR_GEN_FAILURE);
    const int fd = port->fd;
    termios t;
    if (tcgetattr(fd, &t) != 0) return IoFailure(port, errno);
    DWORD error = ERROR_SUCCESS;
    if (!posix_serial::TermiosFromDcb(*dcb, t, error)) return Fail(error);

    const speed_t speed = StandardSpeed(dcb->BaudRate);
    if (speed != B0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) return IoFailure(port, errno);
    if (speed == B0 && posix_serial::SetArbitraryBaud(fd, dcb->BaudRate) != 0) return IoFailure(port, errno);
    // tcsetattr succeeds when the driver took only some of the settings; a
    // Windows driver refuses a speed it cannot make.
    if (!SettingsTook(fd, t, speed, dcb->BaudRate)) return Fail(ERROR_INVALID_PARAMETER);

    if (SetModemLine(fd, dcb->fDtrControl == DTR_CONTROL_ENABLE, TIOCM_DTR) != 0 ||
        SetModemLine(fd, dcb->fRtsControl == RTS_CONTROL_ENABLE, TIOCM_RTS) != 0)
        return IoFailure(port, errno);
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS to) {
    Port* port = Lookup(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (!to || !port_kinds::ReadWaitOf(*to, port->readWaitMs)) return Fail(ERROR_NOT_SUPPORTED);
    port->writeMultiplier = to->WriteTotalTimeoutMultiplier;
    port->writeConstant = to->WriteTotalTimeoutConstant;
    return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead) {
    if (lpRead) *lpRead = 0;
    Port* port = Lookup(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (port->fd < 0) return Fail(ERROR_GEN_FAILURE);
    if (n == 0) return TRUE;
    if (port->readWaitMs != 0) {
        // Until a byte is there or the wait is over. A hang-up or an error
        // ends it too: the read below then tells which.
        const long long deadline = NowMs() + port->readWaitMs;
        for (long long left = port->readWaitMs; left > 0; left = deadline - NowMs()) {
            pollfd p{port->fd, POLLIN, 0};
            const int pr = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (pr >= 0 || errno != EINTR) break;  // only a signal waits again, for what is left
        }
    }
    for (;;) {
        const ssize_t r = read(port->fd, lpBuffer, n);
        if (r > 0) {
            if (lpRead) *lpRead = static_cast<DWORD>(r);
            return TRUE;
        }
        if (r == 0) return HungUp(port->fd) ? LetGo(port) : TRUE;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TRUE;  // nothing queued
        return IoFailure(port, errno);
    }
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten) {
    if (lpWritten) *lpWritten = 0;
    Port* port = Lookup(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (port->fd < 0) return Fail(ERROR_GEN_FAILURE);
    const auto* bytes = static_cast<const unsigned char*>(lpBuffer);
    // Both parts zero means no time-out, as on Windows.
    const bool limited = port->writeMultiplier != 0 || port->writeConstant != 0;
    const long long deadline =
        NowMs() + static_cast<long long>(port->writeMultiplier) * n + static_cast<long long>(port->writeConstant);
    DWORD done = 0;
    while (done < n) {
        const ssize_t w = write(port->fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<DWORD>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (done == 0) return IoFailure(port, errno);
            break;  // the short count tells the caller; the next call reports the error
        }
        long long wait = -1;
        if (limited) {
            wait = deadline - NowMs();
            if (wait <= 0) break;  // timed out: report what went out
        }
        pollfd p{port->fd, POLLOUT, 0};
        const int pr = poll(&p, 1, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        if (pr < 0 && errno != EINTR) {
            if (done == 0) return Fail(IoError(errno));
            break;
        }
        // On POLLHUP/POLLERR the next write() fails and ends the loop.
    }
    if (lpWritten) *lpWritten = done;
    return TRUE;
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    Port* port = Lookup(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    if (port->fd < 0) return Fail(ERROR_GEN_FAILURE);
    int in = 0;
    int out = 0;
    if (ioctl(port->fd, TIOCINQ, &in) != 0 || ioctl(port->fd, TIOCOUTQ, &out) != 0) return IoFailure(port, errno);
    if (lpErrors) *lpErrors = 0;  // the kernel keeps no error word to report or clear
    if (lpStat) {
        std::memset(lpStat, 0, sizeof *lpStat);
        lpStat->cbInQue = static_cast<DWORD>(in);
        lpStat->cbOutQue = static_cast<DWORD>(out);
    }
    return TRUE;
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
    Port* port = Lookup(hFile);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    const bool in = dwFlags & PURGE_RXCLEAR, out = dwFlags & PURGE_TXCLEAR;
    if (dwFlags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return Fail(ERROR_INVALID_PARAMETER);
    if (port->fd < 0) return Fail(ERROR_GEN_FAILURE);
    // tcflush drops what the line discipline holds and what the driver has
    // received but not yet handed to it, in one go.
    if ((in || out) && tcflush(port->fd, in && out ? TCIOFLUSH : in ? TCIFLUSH : TCOFLUSH) != 0)
        return IoFailure(port, errno);
    return TRUE;
}

}  // namespace tty_port

void Sleep(DWORD dwMilliseconds) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(dwMilliseconds / 1000);
    until.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
