// SPDX-License-Identifier: MIT
// What the layer reads from sysfs, on a small sysfs tree of the test's own:
// serial nodes without a UART, the kernel's console, character devices that
// no tty driver has, and a USB adapter found again under another name after
// it was plugged back in. The ttys in the
// tree are real ptys, so that the layer opens and talks to them.
#include "device_names.h"
#include "lock_file.h"
#include "pty_pair.h"
#include "sysfs_tty.h"
#include "win32_serial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int kCom = 33;
constexpr const char* kName = "\\\\.\\COM33";

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }

std::string DevOf(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

dev_t RdevOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
}

struct Usb {
    std::string serial;  // empty: the adapter has none
    std::string port;    // the devpath of the hub port it is plugged into
    std::string iface = "00";
};

class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tolvo-sysfs-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        for (const char* d : {"/sys/dev/char", "/sys/class/tty", "/sys/devices", "/dev", "/lock"})
            ASSERT_EQ(0, system(("mkdir -p " + root_ + d).c_str()));
        serial::tty::OverrideSystemRoot(root_.c_str());
        serial::tty::OverrideLockDirectory((root_ + "/lock").c_str());
    }
    void TearDown() override {
        serial::tty::OverrideSystemRoot(nullptr);
        serial::tty::OverrideLockDirectory(nullptr);
        serial::tty::OverrideDevicePath(kCom, nullptr);
        system(("rm -rf " + root_).c_str());
    }

    // A tty in the tree: its class entry, its device number, and /dev/NAME
    // pointing at the pty that plays it.
    void AddTty(const std::string& name, const std::string& deviceDir, const PtyPair& pty) {
        const std::string dir = deviceDir + "/tty/" + name;
        ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
        const dev_t rdev = RdevOf(pty.slavePath());
        Write(dir + "/dev", DevOf(rdev));
        symlink(dir.c_str(), (root_ + "/sys/class/tty/" + name).c_str());
        unlink((root_ + "/sys/dev/char/" + DevOf(rdev)).c_str());
        symlink(dir.c_str(), (root_ + "/sys/dev/char/" + DevOf(rdev)).c_str());
        symlink(pty.slavePath().c_str(), (root_ + "/dev/" + name).c_str());
    }
    void AddUsbTty(const std::string& name, const Usb& usb, const PtyPair& pty) {
        const std::string device = root_ + "/sys/devices/pci0000:00/usb1/1-" + usb.port;
        const std::string iface = device + "/1-" + usb.port + ":1." + usb.iface;
        ASSERT_EQ(0, system(("mkdir -p " + iface).c_str()));
        Write(device + "/idVendor", "0403");
        Write(device + "/idProduct", "6001");
        Write(device + "/busnum", "1");
        Write(device + "/devpath", usb.port);
        if (!usb.serial.empty()) Write(device + "/serial", usb.serial);
        Write(iface + "/bInterfaceNumber", usb.iface);
        AddTty(name, iface + "/" + name, pty);
    }
    // Unplugged: the kernel takes the tty, its node and its device away.
    void Unplug(const std::string& name) {
        unlink((root_ + "/sys/class/tty/" + name).c_str());
        unlink((root_ + "/dev/" + name).c_str());
        system(("rm -rf " + root_ + "/sys/devices/pci0000:00/usb1").c_str());
    }
    std::string Node(const std::string& name) const { return root_ + "/dev/" + name; }

    std::string root_;
};

TEST_F(SysfsTree, SerialNodesWithoutAUartAndTheConsole) {
    PtyPair s0, s2, s4;
    ASSERT_TRUE(s0.ok() && s2.ok() && s4.ok());
    const std::string platform = root_ + "/sys/devices/platform/serial8250";
    AddTty("ttyS0", platform, s0);
    AddTty("ttyS2", platform, s2);
    AddTty("ttyS4", root_ + "/sys/devices/pci0000:00/0000:00:05.0", s4);
    Write(platform + "/tty/ttyS0/type", "4");  // PORT_16550A
    Write(platform + "/tty/ttyS2/type", "0");  // PORT_UNKNOWN: no UART found there
    Write(root_ + "/sys/devices/pci0000:00/0000:00:05.0/tty/ttyS4/type", "4");
    ASSERT_EQ(0, system(("mkdir -p " + root_ + "/sys/class/tty/console").c_str()));
    Write(root_ + "/sys/class/tty/console/active", "tty0 ttyS0");

    struct {
        const char* name;
        const PtyPair& pty;
        bool noUart, console;
        DWORD openError;  // 0: opens
    } cases[] = {
        {"a 16550 that is the console", s0, false, true, ERROR_ACCESS_DENIED},
        {"a node without a UART", s2, true, false, ERROR_FILE_NOT_FOUND},
        {"a PCI UART", s4, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const dev_t rdev = RdevOf(c.pty.slavePath());
        EXPECT_EQ(c.noUart, serial::tty::NoUartBehind(rdev));
        EXPECT_EQ(c.console, serial::tty::IsKernelConsole(rdev));
        serial::tty::OverrideDevicePath(kCom, c.pty.slavePath().c_str());
        SetLastError(0);
        HANDLE h = CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(c.openError == 0, h != INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        else EXPECT_EQ(c.openError, GetLastError());
    }
    // "ttyS1" is not "ttyS10", nor the other way round.
    Write(root_ + "/sys/class/tty/console/active", "ttyS40");
    EXPECT_FALSE(serial::tty::IsKernelConsole(RdevOf(s4.slavePath())));
}

// What the node at a COM number's path is, from the kernel's lists of tty
// drivers and of drivers as the test writes them: a device of a driver that
// is not a tty's is no port, nor is a tty that is an alias (/dev/tty, the
// opener's own terminal) or a virtual console, and none is even opened; a
// serial driver's node that names none of its ports has no port behind it.
// Only lists read whole and of the form known say so, and a node whose
// driver is not loaded is left to its open.
TEST_F(SysfsTree, CharacterDevicesOfOtherDrivers) {
    using serial::tty::TtyNodeKind;
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const dev_t rdev = RdevOf(pty.slavePath());
    const std::string maj = std::to_string(major(rdev)), min = std::to_string(minor(rdev));
    const std::string above = std::to_string(minor(rdev) + 1) + "-" + std::to_string(minor(rdev) + 9);
    const std::string around = std::to_string(minor(rdev) > 0 ? minor(rdev) - 1 : 0) + "-" + std::to_string(minor(rdev) + 9);
    const std::string others = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                               "serial_8250          /dev/ttyS       4      64 serial\n"
                               "usbserial            /dev/ttyUSB   188 0-511 serial\n";
    const std::string devices = "Character devices:\n  1 mem\n  4 tty\n" + std::string(maj.size() < 3 ? " " : "") +
                                maj + " other\n\nBlock devices:\n  8 sd\n";
    const std::string noDriver = "Character devices:\n  1 mem\n  4 tty\n\nBlock devices:\n" + maj + " sd\n";
    const char* kAbsent = "\x01";
    struct {
        const char* name;
        std::string ttyDrivers, devices;  // kAbsent: no such list
        TtyNodeKind kind;
        std::string what = "";  // for NotAPort
    } cases[] = {
        {"the pty's driver among others", others + "pty_slave /dev/pts " + maj + " 0-1048575 pty:slave\n", devices,
         TtyNodeKind::Port},
        {"its very minor number, the last line without newline", others + "x /dev/x " + maj + " " + min + " serial",
         devices, TtyNodeKind::Port},
        {"a driver's name with blanks", "my pty driver  /dev/pts " + maj + " 0-1048575 pty:slave\n", devices,
         TtyNodeKind::Port},
        {"a driver of a type not known here", others + "x /dev/x " + maj + " " + min + " type:9.1\n", devices,
         TtyNodeKind::Port},
        {"no tty driver of its major number", others, devices, TtyNodeKind::NotATty},
        {"a pty driver's major number, other minor numbers",
         others + "x /dev/x " + maj + " " + above + " pty:slave\n", devices, TtyNodeKind::NotATty},
        {"a serial driver's major number, none of its ports (ttyS1 where only ttyS0 is)",
         others + "x /dev/x " + maj + " " + above + " serial\n", devices, TtyNodeKind::NoPort},
        {"the terminal alias", "/dev/tty /dev/tty " + maj + " " + min + " system:/dev/tty\n", devices,
         TtyNodeKind::NotAPort, "the terminal alias /dev/tty"},
        {"the console alias", others + "/dev/console /dev/console " + maj + " " + min + " system:console\n", devices,
         TtyNodeKind::NotAPort, "the console alias /dev/console"},
        {"the pty multiplexer", others + "/dev/ptmx /dev/ptmx " + maj + " " + min + " system\n", devices,
         TtyNodeKind::NotAPort, "the system tty /dev/ptmx"},
        {"the virtual console alias", others + "/dev/vc/0 /dev/vc/0 " + maj + " " + min + " system:vtmaster\n",
         devices, TtyNodeKind::NotAPort, "the virtual console alias /dev/vc/0"},
        {"a virtual console, beside a serial driver of its major",
         others + "x /dev/x " + maj + " " + above + " serial\nunknown /dev/tty " + maj + " " + around + " console\n",
         devices, TtyNodeKind::NotAPort, "the virtual console /dev/tty" + min},
        {"the terminal alias on a line without the driver's nodes", maj + " " + min + " system:/dev/tty\n", devices,
         TtyNodeKind::NotAPort, "the terminal alias " + maj + ":" + min},
        {"a pty master", others + "pty_master /dev/ptm " + maj + " 0-1048575 pty:master\n", devices,
         TtyNodeKind::NotAPort, "the pseudo-terminal master /dev/ptm"},
        {"no driver at all of its major (block devices have it)", others, noDriver, TtyNodeKind::Port},
        {"no list of drivers", others, kAbsent, TtyNodeKind::Port},
        {"a line of another form", others + "one two three\n", devices, TtyNodeKind::Port},
        {"an empty list of tty drivers", "", devices, TtyNodeKind::Port},
        {"no list of tty drivers", kAbsent, devices, TtyNodeKind::Port},
        {"a list too long to read whole", others + std::string(20000, '#') + "\n", devices, TtyNodeKind::Port},
    };
    ASSERT_EQ(0, system(("mkdir -p " + root_ + "/proc/tty").c_str()));
    serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, text] : {std::make_pair(root_ + "/proc/tty/drivers", c.ttyDrivers),
                                         std::make_pair(root_ + "/proc/devices", c.devices)}) {
            unlink(path.c_str());
            if (text != kAbsent) std::ofstream(path) << text;
        }
        char what[128] = "unchanged";
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(serial::tty::KindOfNode(rdev, what, sizeof what)));
        EXPECT_EQ(c.what, what);

        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, pty.slavePath().c_str(), IN_OPEN), 0);
        SetLastError(0);
        HANDLE h = CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        alignas(inotify_event) char events[1024];
        const bool opened = read(watch, events, sizeof events) > 0;
        close(watch);
        const bool port = c.kind == TtyNodeKind::Port;
        EXPECT_EQ(port, h != INVALID_HANDLE_VALUE);
        EXPECT_EQ(port, opened);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        else
            EXPECT_EQ(static_cast<DWORD>(c.kind == TtyNodeKind::NoPort ? ERROR_FILE_NOT_FOUND : ERROR_NOT_SUPPORTED),
                      GetLastError());
    }
}

// The kernel's own lists: /dev/null and /dev/zero are no ttys, a pty is one,
// and /dev/tty, /dev/console and /dev/ptmx are ttys that are no ports (by
// their numbers: a container's /dev/console may be a pty).
TEST(TtyDrivers, TheKernelsListTellsTtysFromOtherDevices) {
    using serial::tty::TtyNodeKind;
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct {
        const char* name;
        dev_t rdev;
        TtyNodeKind kind;
    } cases[] = {
        {"a pty", RdevOf(pty.slavePath()), TtyNodeKind::Port},
        {"/dev/null", RdevOf("/dev/null"), TtyNodeKind::NotATty},
        {"/dev/zero", RdevOf("/dev/zero"), TtyNodeKind::NotATty},
        {"/dev/tty", makedev(5, 0), TtyNodeKind::NotAPort},
        {"/dev/console", makedev(5, 1), TtyNodeKind::NotAPort},
        {"/dev/ptmx", makedev(5, 2), TtyNodeKind::NotAPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(serial::tty::KindOfNode(c.rdev, nullptr, 0)));
    }
}

// The adapter was COM 33 as ttyUSB0; it comes back as ttyUSB1. "Verbinden"
// on COM 33 takes it only when it is the same adapter (and interface).
TEST_F(SysfsTree, APluggedBackAdapterKeepsItsComNumber) {
    struct {
        const char* name;
        Usb before, after;
        bool found;
    } cases[] = {
        {"same serial number, other port", {"A1", "1"}, {"A1", "2"}, true},
        {"other serial number", {"A1", "1"}, {"B7", "1"}, false},
        {"no serial number, same port", {"", "1"}, {"", "1"}, true},
        {"no serial number, other port", {"", "1"}, {"", "2"}, false},
        {"same adapter, its other interface", {"A1", "1", "00"}, {"A1", "1", "01"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair first, second;
        ASSERT_TRUE(first.ok() && second.ok());
        AddUsbTty("ttyUSB0", c.before, first);
        serial::tty::OverrideDevicePath(kCom, Node("ttyUSB0").c_str());
        HANDLE h = CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        CloseHandle(h);

        Unplug("ttyUSB0");
        AddUsbTty("ttyUSB1", c.after, second);
        SetLastError(0);
        h = CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(c.found, h != INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD n = 0;
            EXPECT_TRUE(WriteFile(h, "I\r", 2, &n, nullptr));
            EXPECT_EQ("I\r", second.Receive(2));  // it is the adapter that came back
            CloseHandle(h);
        } else {
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
        }
        Unplug("ttyUSB1");
    }
}

}  // namespace
