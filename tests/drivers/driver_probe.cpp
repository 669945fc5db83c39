// SPDX-License-Identifier: MIT
// The port table's calls on a real kernel driver, run inside the test guest.
// Each command prints what it saw, one "key value" per line, for the guest
// script to check; the exit code is 0 when the command could run at all.
//   driver_probe roundtrip COM      open as the dialog does, report the line
//                                   settings and modem lines the driver holds,
//                                   ask for the inputs, report the reply
//   driver_probe speed COM BAUD [PARITY STOP BITS]
//                                   open at BAUD, 8N1 unless told (ComOpen's
//                                   codes): "opened 1" and the line the driver
//                                   holds, or "opened 0"
//   driver_probe openerror COM      CreateFileA's error for the COM number
//   driver_probe detect             ComDetectPorts over all 128: the codes not 0
//   driver_probe replug COM MODE    hold the port while the host unplugs the
//                                   adapter and plugs it back, then connect
//                                   again; MODE "calls" keeps asking meanwhile,
//                                   "quiet" makes no call until the replug
//   driver_probe exclusive NODE     "exclusive 1" or "0": whether a new open of
//                                   NODE finds the tty marked exclusive
//                                   (TIOCEXCL); NODE "pty": a new pty's slave,
//                                   marked and closed, its master kept open
#include "ComTools.h"
#include "win32_serial.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
// The kernel's own termios2, not glibc's termios: glibc reads the input's
// speed from the output's bits and would hide an input left at another rate.
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long Ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void Say(const char* key, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Say(const char* key, const char* format, ...) {
    std::printf("%s ", key);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// The node the table holds open for the index, seen through /proc, and the
// table's descriptor of it (-1 when none).
bool HeldNode(char* out, size_t size, int* fd = nullptr) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    if (fd) *fd = -1;
    while (dirent* e = readdir(d)) {
        char link[300], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strncmp(target, "/dev/tty", 8) == 0) {
            std::snprintf(out, size, "%s", target);
            if (fd) *fd = std::atoi(e->d_name);
            found = true;
        }
    }
    closedir(d);
    return found;
}

// Drain, request, then wait up to `waitMs` for a whole reply ended by CR.
int AskForInputs(unsigned index, char* reply, int size, int waitMs) {
    char junk[256];
    while (ComRead(index, junk, sizeof junk) > 0) {
    }
    const unsigned char request[] = {'I', '\r'};
    if (ComWrite(index, request, 2) != 2) return -1;
    int got = 0;
    const auto start = Clock::now();
    while (Ms(start) < waitMs && (got == 0 || reply[got - 1] != '\r')) {
        const int n = ComRead(index, reply + got, size - 1 - got);
        if (n > 0) got += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reply[got] = '\0';
    return got;
}

void ShowReply(const char* key, const char* reply) {
    std::printf("%s ", key);
    for (const char* c = reply; *c; ++c) {
        if (*c == '\r') std::printf("<CR>");
        else std::putchar(*c);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// What the driver holds now, asked on the table's own descriptor: any other
// open of the tty would raise DTR and RTS again and hide a table that left
// them off.
void ReportLine(int fd) {
    struct termios2 t;
    int lines = 0;
    if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) {
        Say("line", "unreadable");
        return;
    }
    const int bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS6 ? 6 : 5;
    char parity = 'N';
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        parity = (t.c_cflag & CMSPAR) ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
    }
    Say("speed", "%u", t.c_ospeed);
    Say("ispeed", "%u", t.c_ispeed);
    Say("frame", "%d%c%d", bits, parity, (t.c_cflag & CSTOPB) ? 2 : 1);
    Say("flow", "%s", (t.c_cflag & CRTSCTS) || (t.c_iflag & (IXON | IXOFF)) ? "on" : "none");
    if (ioctl(fd, TIOCMGET, &lines) == 0)
        Say("modem", "dtr=%d rts=%d", (lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0);
}

bool WaitFor(bool present, const char* node, int ms) {
    const auto start = Clock::now();
    while (Ms(start) < ms) {
        if ((access(node, F_OK) == 0) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Any ttyUSB node there whose device is ready: a plain open of it succeeds.
bool AnyUsbTty() {
    DIR* d = opendir("/dev");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (found || std::strncmp(e->d_name, "ttyUSB", 6) != 0) continue;
        char node[300];
        std::snprintf(node, sizeof node, "/dev/%s", e->d_name);
        const int fd = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        found = fd >= 0;
    }
    closedir(d);
    return found;
}

int Replug(unsigned index, bool calls) {
    if (ComOpen(index, 9600, 0, 0, 1) != 1) {
        Say("opened", "0");
        return 0;
    }
    char node[256] = "", reply[64];
    HeldNode(node, sizeof node);
    Say("before", "%s", node);
    AskForInputs(index, reply, sizeof reply, 20000);
    ShowReply("reply-before", reply);
    Say("@@unplug", "now");
    if (!WaitFor(false, node, 30000)) {
        Say("unplugged", "no");
        return 0;
    }
    long slowest = 0;
    int calls_made = 0;
    if (calls) {
        // Every call on the dead port returns at once.
        for (int i = 0; i < 20; ++i) {
            const auto start = Clock::now();
            char junk[16];
            ComRead(index, junk, sizeof junk);
            ComWrite(index, "I\r", 2);
            ComGetReadCount(index);
            ComGetWriteCount(index);
            slowest = std::max(slowest, Ms(start));
            ++calls_made;
        }
        char still[256] = "";
        Say("let-go", "%s", HeldNode(still, sizeof still) ? "no" : "yes");
    }
    Say("dead-calls", "%d slowest-ms %ld", calls_made, slowest);
    Say("@@replug", "now");
    const auto start = Clock::now();
    while (!AnyUsbTty() && Ms(start) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // "Verbinden" again: give up the port, open the same COM number.
    ComClose(index);
    const int again = ComOpen(index, 9600, 0, 0, 1);
    Say("reopened", "%d", again);
    if (again == 1) {
        char now[256] = "";
        HeldNode(now, sizeof now);
        Say("after", "%s", now);
        AskForInputs(index, reply, sizeof reply, 20000);
        ShowReply("reply-after", reply);
    }
    ComExit();
    return 0;
}

}  // namespace

// Root's open is not refused by the mark, so the mark itself is read.
int Exclusive(const char* node) {
    int master = -1;
    char slave[64];
    if (std::strcmp(node, "pty") == 0) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0)
            return 1;
        const int marked = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (marked < 0 || ioctl(marked, TIOCEXCL) != 0) return 1;
        close(marked);
        node = slave;
    }
    const int fd = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK);
    int exclusive = -1;
    if (fd < 0 || ioctl(fd, TIOCGEXCL, &exclusive) != 0) return 1;
    close(fd);
    if (master >= 0) close(master);
    Say("exclusive", "%d", exclusive);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* cmd = argv[1];
    if (std::strcmp(cmd, "exclusive") == 0 && argc >= 3) return Exclusive(argv[2]);
    if (std::strcmp(cmd, "detect") == 0) {
        int codes[128] = {}, count = 0;
        ComDetectPorts(count, codes, 128);
        for (int i = 0; i < 128; ++i)
            if (codes[i]) std::printf("COM%d %d\n", i + 1, codes[i]);
        Say("count", "%d", count);
        return 0;
    }
    if (argc < 3) return 2;
    const int com = std::atoi(argv[2]);
    if (com < 1 || com > 128) return 2;
    const auto index = static_cast<unsigned>(com - 1);
    if (std::strcmp(cmd, "roundtrip") == 0) {
        if (ComOpen(index, 9600, 0, 0, 1) != 1) {
            Say("opened", "0");
            return 0;
        }
        Say("opened", "1");
        char node[256] = "";
        int fd = -1;
        HeldNode(node, sizeof node, &fd);
        Say("node", "%s", node);
        ReportLine(fd);
        char reply[64];
        AskForInputs(index, reply, sizeof reply, 20000);
        ShowReply("reply", reply);
        ComClose(index);
        return 0;
    }
    if (std::strcmp(cmd, "speed") == 0 && argc >= 4) {
        const bool framed = argc >= 7;
        const int opened = ComOpen(index, std::atoi(argv[3]), framed ? std::atoi(argv[4]) : 0,
                                   framed ? std::atoi(argv[5]) : 0, framed ? std::atoi(argv[6]) : 8);
        Say("opened", "%d", opened);
        char node[256] = "";
        int fd = -1;
        if (opened == 1 && HeldNode(node, sizeof node, &fd)) ReportLine(fd);
        ComExit();
        return 0;
    }
    if (std::strcmp(cmd, "openerror") == 0) {
        char path[32];
        std::snprintf(path, sizeof path, "\\\\.\\COM%d", com);
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            Say("error", "none");
        } else {
            Say("error", "%lu", static_cast<unsigned long>(GetLastError()));
        }
        return 0;
    }
    if (std::strcmp(cmd, "replug") == 0 && argc >= 4) return Replug(index, std::strcmp(argv[3], "calls") == 0);
    return 2;
}
