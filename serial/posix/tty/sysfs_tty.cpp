// SPDX-License-Identifier: MIT
#include "sysfs_tty.h"

#include "device_names.h"
#include "linux_dirent.h"
#include "sysfs_text.h"

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace serial::tty {
namespace {

// Like the rest of the layer this allocates nothing: fixed buffers, and
// directories read with getdents64.
constexpr std::size_t kIdentityLen = 192;
char gRemembered[kMaxComNumber][kIdentityLen];
char gSysfsRoot[PATH_MAX] = "/sys";
char gDevRoot[PATH_MAX] = "/dev";
char gTtyDrivers[PATH_MAX] = "/proc/tty/drivers";
char gDevices[PATH_MAX] = "/proc/devices";

// snprintf that says whether all of it fitted.
template <typename... Args>
bool Format(char* out, std::size_t size, const char* format, Args... args) {
    const int n = std::snprintf(out, size, format, args...);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool ReadAttr(const char* dir, const char* name, char* out, std::size_t size) {
    char path[PATH_MAX];
    if (!Format(path, sizeof path, "%s/%s", dir, name)) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) return false;
    out[AttrLength(out, static_cast<std::size_t>(n))] = '\0';
    return true;
}

// The sysfs directory of the character device, links resolved.
bool DeviceDir(dev_t rdev, char* out, std::size_t size) {
    char link[PATH_MAX];
    char resolved[PATH_MAX];
    if (!Format(link, sizeof link, "%s/dev/char/%u:%u", gSysfsRoot, major(rdev), minor(rdev)) ||
        !realpath(link, resolved))
        return false;
    if (std::strlen(resolved) >= size) return false;
    std::strcpy(out, resolved);
    return true;
}

bool HasAttr(const char* dir, const char* name) {
    char path[PATH_MAX];
    return Format(path, sizeof path, "%s/%s", dir, name) && access(path, F_OK) == 0;
}

// Cuts the last component off `dir`; false at the top.
bool Up(char* dir) {
    char* slash = std::strrchr(dir, '/');
    if (!slash || slash == dir) return false;
    *slash = '\0';
    return true;
}

// "/dev/ttyUSB0" -> "ttyUSB": the family whose members may stand in for it.
bool FamilyOf(const char* path, char* out, std::size_t size) {
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    std::size_t len = std::strlen(base);
    while (len > 0 && base[len - 1] >= '0' && base[len - 1] <= '9') --len;
    if (len == 0 || len == std::strlen(base) || len >= size) return false;
    std::memcpy(out, base, len);
    out[len] = '\0';
    return true;
}

bool ParseDev(const char* text, dev_t& rdev) {
    unsigned maj = 0, min = 0;
    if (!ParseDevNumber(text, std::strlen(text), maj, min)) return false;
    rdev = makedev(maj, min);
    return true;
}

}  // namespace

bool NoUartBehind(dev_t rdev) {
    char dir[PATH_MAX], type[32];
    if (!DeviceDir(rdev, dir, sizeof dir) || !ReadAttr(dir, "type", type, sizeof type)) return false;
    return std::strcmp(type, "0") == 0;  // PORT_UNKNOWN
}

namespace {

// The last `count` blank-separated fields of [line, end), last first.
int LastFields(const char* line, const char* end, const char** starts, const char** ends, int count) {
    int found = 0;
    for (const char* p = end; found < count;) {
        while (p > line && (p[-1] == ' ' || p[-1] == '\t')) --p;
        if (p == line) break;
        ends[found] = p;
        while (p > line && p[-1] != ' ' && p[-1] != '\t') --p;
        starts[found++] = p;
    }
    return found;
}

// A decimal number that is all of [from, to); false for anything else.
bool Number(const char* from, const char* to, unsigned long& out) {
    if (from == to) return false;
    out = 0;
    for (; from < to; ++from) {
        if (*from < '0' || *from > '9' || out > 0xFFFFFFFFul) return false;
        out = out * 10 + static_cast<unsigned long>(*from - '0');
    }
    return true;
}

// Reads a small /proc file whole into `text`; its length, or 0 when it
// cannot be read or does not fit.
std::size_t ReadWhole(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    std::size_t have = 0;
    for (ssize_t got; have < size && (got = read(fd, text + have, size - have)) > 0;)
        have += static_cast<std::size_t>(got);
    close(fd);
    return have == size ? 0 : have;
}

// Whether /proc/devices has a driver for the character major number: a
// node of a driver that is not loaded (a ttyUSB node without usbserial)
// has no device behind it at all, which its open tells.
bool CharMajorKnown(unsigned long maj) {
    char text[16384];
    const std::size_t have = ReadWhole(gDevices, text, sizeof text);
    // "Character devices:", then "  1 mem" and so on, up to a blank line.
    bool chars = false;
    for (const char* line = text; line < text + have;) {
        const char* end =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(text + have - line)));
        if (!end) end = text + have;
        const char* p = line;
        while (p < end && *p == ' ') ++p;
        const char* digits = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        unsigned long number = 0;
        static constexpr char kChars[] = "Character devices:";
        const auto length = static_cast<std::size_t>(end - line);
        if (length >= sizeof kChars - 1 && std::memcmp(line, kChars, sizeof kChars - 1) == 0)
            chars = true;
        else if (p == digits)
            chars = false;
        else if (chars && Number(digits, p, number) && number == maj)
            return true;
        line = end + 1;
    }
    return false;
}

}  // namespace

namespace {

bool Is(const char* from, const char* to, const char* word) {
    const std::size_t n = std::strlen(word);
    return static_cast<std::size_t>(to - from) == n && std::memcmp(from, word, n) == 0;
}

// What a tty of a driver of `type` is when it is no port; nullptr for a
// serial port's or a pty slave's (and for a type not known here, of which
// nothing is said). The aliases are the kernel's own entries: /dev/tty
// (whoever opens it gets their own controlling terminal), /dev/console (the
// kernel's console), /dev/ptmx (each open makes a new pty) and /dev/vc/0 (the
// virtual console in front); "console" is the virtual consoles' driver.
const char* NoPortKind(const char* from, const char* to) {
    if (Is(from, to, "system:/dev/tty")) return "the terminal alias";
    if (Is(from, to, "system:console")) return "the console alias";
    if (Is(from, to, "system:vtmaster")) return "the virtual console alias";
    if (Is(from, to, "system")) return "the system tty";
    if (Is(from, to, "console")) return "the virtual console";
    if (Is(from, to, "pty:master")) return "the pseudo-terminal master";
    return nullptr;
}

}  // namespace

TtyNodeKind KindOfNode(dev_t rdev, char* what, std::size_t size) {
    if (what && size) what[0] = '\0';
    // A few dozen lines on any machine; a list that does not fit is not
    // read whole, and then nothing is said against the device.
    char text[16384];
    const std::size_t have = ReadWhole(gTtyDrivers, text, sizeof text);
    if (have == 0) return TtyNodeKind::Port;
    // "usbserial  /dev/ttyUSB  188 0-511 serial": the driver's name, its
    // nodes, the major number, the minor number or range and the type. Read
    // from the end of the line, so that a name with blanks cannot shift them.
    const unsigned long maj = major(rdev), min = minor(rdev);
    // A serial driver's major number with none of its minor numbers: the
    // node is a serial port's that the driver does not have (ttyS1 where it
    // registered ttyS0 only), as a ttyS node without a UART is.
    bool serialMajor = false;
    for (const char* line = text; line < text + have;) {
        const char* end =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(text + have - line)));
        if (!end) end = text + have;
        const char *starts[4], *ends[4];
        unsigned long lineMajor = 0, first = 0, last = 0;
        const int fields = LastFields(line, end, starts, ends, 4);
        if (fields >= 3 && Number(starts[2], ends[2], lineMajor)) {
            const char* dash =
                static_cast<const char*>(std::memchr(starts[1], '-', static_cast<std::size_t>(ends[1] - starts[1])));
            const char* firstEnd = dash ? dash : ends[1];
            if (!Number(starts[1], firstEnd, first)) return TtyNodeKind::Port;  // not a line of the form we know
            if (!dash)
                last = first;
            else if (!Number(dash + 1, ends[1], last))
                return TtyNodeKind::Port;
            if (lineMajor == maj && Is(starts[0], ends[0], "serial")) serialMajor = true;
            if (lineMajor == maj && min >= first && min <= last) {
                const char* kind = NoPortKind(starts[0], ends[0]);
                if (!kind) return TtyNodeKind::Port;
                if (what && size) {
                    // The driver's nodes: a virtual console is /dev/ttyN, an alias its one node.
                    // Without the nodes on its line it is said by its numbers.
                    if (fields < 4)
                        std::snprintf(what, size, "%s %lu:%lu", kind, maj, min);
                    else if (Is(starts[0], ends[0], "console"))
                        std::snprintf(what, size, "%s %.*s%lu", kind, static_cast<int>(ends[3] - starts[3]),
                                      starts[3], min);
                    else
                        std::snprintf(what, size, "%s %.*s", kind, static_cast<int>(ends[3] - starts[3]), starts[3]);
                }
                return TtyNodeKind::NotAPort;
            }
        } else if (end != line) {
            return TtyNodeKind::Port;
        }
        line = end + 1;
    }
    if (serialMajor) return TtyNodeKind::NoPort;
    return CharMajorKnown(maj) ? TtyNodeKind::NotATty : TtyNodeKind::Port;
}

bool IsKernelConsole(dev_t rdev) {
    char dir[PATH_MAX], active[256], consoleDir[PATH_MAX];
    if (!DeviceDir(rdev, dir, sizeof dir) ||
        !Format(consoleDir, sizeof consoleDir, "%s/class/tty/console", gSysfsRoot) ||
        !ReadAttr(consoleDir, "active", active, sizeof active))
        return false;
    const char* name = std::strrchr(dir, '/');
    if (!name) return false;
    ++name;
    // "tty0 ttyS0": the consoles by name, separated by spaces.
    return NamedInList(active, std::strlen(active), name, std::strlen(name));
}

bool UsbIdentity(dev_t rdev, char* out, std::size_t size) {
    char dir[PATH_MAX];
    if (!DeviceDir(rdev, dir, sizeof dir)) return false;
    // Up from the tty: first the USB interface, then the USB device.
    char iface[16] = "";
    for (;;) {
        if (!iface[0] && HasAttr(dir, "bInterfaceNumber")) ReadAttr(dir, "bInterfaceNumber", iface, sizeof iface);
        if (HasAttr(dir, "idVendor") && HasAttr(dir, "busnum")) break;
        if (!Up(dir) || std::strcmp(dir, gSysfsRoot) == 0) return false;
    }
    char vendor[16] = "", product[16] = "", serial[128] = "";
    ReadAttr(dir, "idVendor", vendor, sizeof vendor);
    ReadAttr(dir, "idProduct", product, sizeof product);
    if (ReadAttr(dir, "serial", serial, sizeof serial) && serial[0])
        return Format(out, size, "usb %s:%s serial %s if %s", vendor, product, serial, iface);
    // No serial number: the same port of the same hub is the same adapter.
    char bus[16] = "", devpath[64] = "";
    ReadAttr(dir, "busnum", bus, sizeof bus);
    ReadAttr(dir, "devpath", devpath, sizeof devpath);
    return Format(out, size, "usb %s:%s port %s-%s if %s", vendor, product, bus, devpath, iface);
}

void RememberDevice(int comNumber, dev_t rdev) {
    if (comNumber < 1 || comNumber > kMaxComNumber) return;
    char* slot = gRemembered[comNumber - 1];
    if (!UsbIdentity(rdev, slot, kIdentityLen)) slot[0] = '\0';
}

bool FindReplugged(int comNumber, const char* missingPath, char* path, std::size_t size) {
    if (comNumber < 1 || comNumber > kMaxComNumber) return false;
    const char* wanted = gRemembered[comNumber - 1];
    char family[32];
    if (!wanted[0] || !FamilyOf(missingPath, family, sizeof family)) return false;

    char classDir[PATH_MAX];
    if (!Format(classDir, sizeof classDir, "%s/class/tty", gSysfsRoot)) return false;
    const int dfd = open(classDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    alignas(8) char buf[4096];
    const std::size_t flen = std::strlen(family);
    bool found = false;
    for (long len; !found && (len = syscall(SYS_getdents64, dfd, buf, sizeof buf)) > 0;) {
        for (long pos = 0; !found && pos < len;) {
            const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + pos);
            pos += e->d_reclen;
            if (std::strncmp(e->d_name, family, flen) != 0 || e->d_name[flen] < '0' || e->d_name[flen] > '9')
                continue;
            char entry[PATH_MAX], devText[32], identity[kIdentityLen];
            dev_t rdev;
            if (!Format(entry, sizeof entry, "%s/%s", classDir, e->d_name) ||
                !ReadAttr(entry, "dev", devText, sizeof devText) || !ParseDev(devText, rdev))
                continue;
            if (!UsbIdentity(rdev, identity, sizeof identity) || std::strcmp(identity, wanted) != 0) continue;
            // The node in /dev must be that very device, not an older one of the name.
            char node[PATH_MAX];
            struct stat st;
            if (!Format(node, sizeof node, "%s/%s", gDevRoot, e->d_name) || stat(node, &st) != 0 ||
                !S_ISCHR(st.st_mode) || st.st_rdev != rdev)
                continue;
            found = Format(path, size, "%s", node);
        }
    }
    close(dfd);
    return found;
}

void OverrideSystemRoot(const char* root) {
    if (!root || !Format(gSysfsRoot, sizeof gSysfsRoot, "%s/sys", root) ||
        !Format(gDevRoot, sizeof gDevRoot, "%s/dev", root) ||
        !Format(gTtyDrivers, sizeof gTtyDrivers, "%s/proc/tty/drivers", root) ||
        !Format(gDevices, sizeof gDevices, "%s/proc/devices", root)) {
        std::strcpy(gSysfsRoot, "/sys");
        std::strcpy(gDevRoot, "/dev");
        std::strcpy(gTtyDrivers, "/proc/tty/drivers");
        std::strcpy(gDevices, "/proc/devices");
    }
}

const char* DeviceNodeRoot() { return gDevRoot; }

const char* SysfsRoot() { return gSysfsRoot; }

}  // namespace serial::tty
