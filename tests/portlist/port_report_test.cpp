// SPDX-License-Identifier: MIT
// What the port list says a device is, from a sysfs tree made for the test,
// and what it says of each port, with every COM number pointed at the test's
// own ptys (or at nothing), so that it sees none of the machine's nodes.
#include "device_names.h"
#include "lock_file.h"
#include "named_holder.h"
#include "port_report.h"
#include "pty_pair.h"
#include "sysfs_tty.h"
#include "taken_uart_tree.h"
#include "taken_uarts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Checks the port list at three points: the description of one device, the printed table, and the
// state found for each port. This fixture builds a sysfs tree in a temporary directory for the
// first, and the table is tested on rows given directly. ListedPorts handles the third: its SetUp
// points the COM numbers at a missing path, a test then gives some of them ptys through Port(),
// arranges locks, holders and attributes, and calls ListPorts last. The overrides are set for the
// process, so TearDown must undo them before another test runs.
class FakeSysfs : public ::testing::Test {
protected:
    // Each device is laid out as its own directories with a "device" link from class/tty. The
    // description has to follow that link, find a driver link on the way up and, for USB, the
    // directory that holds idVendor and idProduct.
    void SetUp() override {
        char dir[] = "/tmp/tolvo-sysfs-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        root = dir;
        // An FTDI adapter: tty -> usb-serial port -> interface -> USB device.
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
        File(usb + "/idVendor", "0403\n");
        File(usb + "/idProduct", "6001\n");
        File(usb + "/product", "FT232R USB UART\n");
        Dir(usb + "/1-2:1.0/ttyUSB0");
        Dir("bus/usb-serial/drivers/ftdi_sio");
        Link(usb + "/1-2:1.0/ttyUSB0/driver", "bus/usb-serial/drivers/ftdi_sio");
        Link("class/tty/ttyUSB0/device", usb + "/1-2:1.0/ttyUSB0");
        // A CDC-ACM board without a product string: tty -> interface -> USB device.
        const std::string acm = "devices/pci0000:00/0000:00:14.0/usb2/2-1";
        File(acm + "/idVendor", "2341\n");
        File(acm + "/idProduct", "0043\n");
        Dir(acm + "/2-1:1.0");
        Dir("bus/usb/drivers/cdc_acm");
        Link(acm + "/2-1:1.0/driver", "bus/usb/drivers/cdc_acm");
        Link("class/tty/ttyACM0/device", acm + "/2-1:1.0");
        // A UART on the main board.
        Dir("devices/platform/serial8250");
        Dir("bus/platform/drivers/serial8250");
        Link("devices/platform/serial8250/driver", "bus/platform/drivers/serial8250");
        Link("class/tty/ttyS4/device", "devices/platform/serial8250");
        // A UART as newer kernels show it: the serial core's port and ctrl
        // devices between the tty and the PnP device the driver is bound to.
        const std::string pnp = "devices/pnp0/00:01";
        Dir("bus/serial-base/drivers/port");
        Dir("bus/serial-base/drivers/ctrl");
        Dir("bus/pnp/drivers/serial");
        Dir(pnp + "/00:01:0/00:01:0.0");
        Link(pnp + "/00:01:0/00:01:0.0/driver", "bus/serial-base/drivers/port");
        // The two serial-base driver links must be passed over. From 00:01:0.0 the walk meets
        // "port", then "ctrl", then "serial" on 00:01, and the test wants "driver serial" for
        // ttyS0.
        Link(pnp + "/00:01:0/driver", "bus/serial-base/drivers/ctrl");
        Link(pnp + "/driver", "bus/pnp/drivers/serial");
        Link("class/tty/ttyS0/device", pnp + "/00:01:0/00:01:0.0");
        // A tty whose device has no driver bound.
        Dir("devices/platform/fe201000.serial");
        Link("class/tty/ttyAMA1/device", "devices/platform/fe201000.serial");
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }

    // With mkdir -p a directory that exists already is no error, so File and Link can call this
    // for each parent without checking. The path stands in single quotes for the shell and so must
    // hold none itself.
    void Dir(const std::string& rel) { std::system(("mkdir -p '" + root + "/" + rel + "'").c_str()); }
    // rel needs a slash: without one, rfind gives npos, and Dir would make a directory under the
    // file's own name.
    void File(const std::string& rel, const std::string& text) {
        Dir(rel.substr(0, rel.rfind('/')));
        std::ofstream(root + "/" + rel) << text;
    }
    // Both names are relative to the root, but the link stores an absolute target, so it resolves
    // from whatever depth it lies at. The target need not exist yet; the link itself must not.
    void Link(const std::string& rel, const std::string& target) {
        Dir(rel.substr(0, rel.rfind('/')));
        ASSERT_EQ(0, symlink((root + "/" + target).c_str(), (root + "/" + rel).c_str())) << rel;
    }
    std::string root;
};

// The last two fixed nodes differ on purpose: ttyAMA1 has a device link but no driver link, while
// ttyAMA0 has no entry in the tree at all. The final case is a link outside /dev, which must be
// described by the pty it leads to. The pty's ends stay open until the loop is done, so its node
// still exists when it is looked up.
TEST_F(FakeSysfs, WhatEachDeviceIs) {
    int master, slave;
    char pts[128];
    ASSERT_EQ(0, openpty(&master, &slave, pts, nullptr, nullptr));
    const std::string link = root + "/ttyUSB31";
    ASSERT_EQ(0, symlink(pts, link.c_str()));
    struct {
        std::string node;
        std::string what;
    } cases[] = {
        {"/dev/ttyUSB0", "driver ftdi_sio, USB 0403:6001 FT232R USB UART"},
        {"/dev/ttyACM0", "driver cdc_acm, USB 2341:0043"},
        {"/dev/ttyS4", "driver serial8250"},
        {"/dev/ttyS0", "driver serial"},
        {"/dev/ttyAMA1", "no driver"},
        {"/dev/ttyAMA0", "no device information"},
        {link, std::string("pseudo-terminal ") + pts},
    };
    for (const auto& c : cases) EXPECT_EQ(c.what, portlist::DescribeDevice(root, c.node)) << c.node;
    close(master);
    close(slave);
}

TEST(PortList, PrintsAlignedRowsOrSaysThatNoPortExists) {
    struct Case {
        const char* name;
        std::vector<portlist::PortEntry> ports;
        std::string printed;
    };
    const Case cases[] = {
        {"none", {}, "No port of COM 1-128 exists (/dev/ttyS0-31, ttyUSB0-31, ttyACM0-31, ttyAMA0-31).\n"},
        {"two",
         {{1, "/dev/ttyS0", "driver serial8250", "free", ""},
          {100, "/dev/ttyAMA3", "driver uart-pl011", "held by minicom (PID 42)", ""}},
         "COM   device        what               state\n"
         "1     /dev/ttyS0    driver serial8250  free\n"
         "100   /dev/ttyAMA3  driver uart-pl011  held by minicom (PID 42)\n"},
        // Columns count characters, not bytes: a product name in UTF-8 keeps them straight.
        {"UTF-8",
         {{33, "/dev/ttyUSB0", "driver ftdi_sio, USB 0403:6001 Ger\xc3\xa4t", "free", ""},
          {65, "/dev/ttyACM0", "driver cdc_acm, USB 2341:0043 Board", "free", ""}},
         "COM   device        what                                  state\n"
         "33    /dev/ttyUSB0  driver ftdi_sio, USB 0403:6001 Ger\xc3\xa4t  free\n"
         "65    /dev/ttyACM0  driver cdc_acm, USB 2341:0043 Board   free\n"},
        // A node's serial0/serial1 name follows it in the device column, which
        // is as wide as the longest of them.
        {"aliased",
         {{1, "/dev/ttyS0", "driver bcm2835-aux-uart", "free", "/dev/serial0"},
          {97, "/dev/ttyAMA0", "driver uart-pl011", "held by hciattach (PID 7)", "/dev/serial1"},
          {98, "/dev/ttyAMA1", "driver uart-pl011", "free", ""}},
         "COM   device                       what                     state\n"
         "1     /dev/ttyS0 (/dev/serial0)    driver bcm2835-aux-uart  free\n"
         "97    /dev/ttyAMA0 (/dev/serial1)  driver uart-pl011        held by hciattach (PID 7)\n"
         "98    /dev/ttyAMA1                 driver uart-pl011        free\n"},
        // A UART another driver has, whose COM number cannot be told: no COM number, no node.
        {"unnumbered",
         {{2, "/dev/ttyS1", "driver bcm2835-aux-uart", "free", ""},
          {0, "", "driver uart-pl011", "absent: the board's UART 3f201000.serial ...", ""}},
         "COM   device      what                     state\n"
         "2     /dev/ttyS1  driver bcm2835-aux-uart  free\n"
         "-     -           driver uart-pl011        absent: the board's UART 3f201000.serial ...\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        portlist::PrintPorts(out, c.ports);
        EXPECT_EQ(c.printed, out.str()) << c.name;
    }
}

constexpr uid_t kUser = 65534;  // nobody: the unprivileged user

// The PID is right-aligned in ten places with a line end, so 42 becomes eight spaces, "42" and a
// newline. That makes 11 bytes plus the terminating zero, which fits the 16.
std::string LockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

class ListedPorts : public ::testing::Test {
protected:
    void SetUp() override {
        root = geteuid() == 0;
        for (int com = 1; com <= serial::tty::kMaxComNumber; ++com)
            serial::tty::OverrideDevicePath(com, "/nonexistent/tolvo-no-port");
        char dir[] = "/tmp/tolvo-list-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        work = dir;
        ASSERT_EQ(0, chmod(dir, 0755));
        lockDir = work + "/lock";
        sysfs = work + "/sys";
        ASSERT_EQ(0, mkdir(lockDir.c_str(), 01777));
        ASSERT_EQ(0, chmod(lockDir.c_str(), 01777));
        ASSERT_EQ(0, mkdir(sysfs.c_str(), 0755));
        serial::tty::OverrideLockDirectory(lockDir.c_str());
    }
    void TearDown() override {
        for (int com = 1; com <= serial::tty::kMaxComNumber; ++com) serial::tty::OverrideDevicePath(com, nullptr);
        serial::tty::OverrideLockDirectory(nullptr);
        std::system(("rm -rf " + work).c_str());
    }
    // COM `com` opens a new pty of the test's.
    PtyPair& Port(int com) {
        ptys.push_back(std::make_unique<PtyPair>());
        serial::tty::OverrideDevicePath(com, ptys.back()->slavePath().c_str());
        return *ptys.back();
    }
    std::string LockPathOf(const PtyPair& p) { return lockDir + "/LCK..pts_" + p.slavePath().substr(9); }
    // The serial core's "type" of the tty in the fake sysfs: 0 is no UART.
    void UartType(const PtyPair& p, const char* type) {
        struct stat st;
        ASSERT_EQ(0, stat(p.slavePath().c_str(), &st));
        const std::string dir = sysfs + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev));
        std::system(("mkdir -p '" + dir + "'").c_str());
        std::ofstream(dir + "/type") << type << "\n";
    }
    static std::map<int, std::string> States(const std::vector<portlist::PortEntry>& ports) {
        std::map<int, std::string> states;
        for (const auto& p : ports) states[p.com] = p.state;
        return states;
    }

    bool root = false;
    std::string work, lockDir, sysfs;
    std::vector<std::unique_ptr<PtyPair>> ptys;
};

TEST_F(ListedPorts, OnlyLooks) {
    Port(33);  // free
    PtyPair& stale = Port(34);
    PtyPair& locked = Port(35);
    PtyPair& noUart = Port(36);
    PtyPair& uart = Port(37);
    PtyPair& held = Port(38);
    PtyPair& console = Port(39);
    for (const auto& p : ptys) ASSERT_TRUE(p->ok());

    // A stale lock of another user, as a killed program leaves it.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::ofstream(LockPathOf(stale)) << LockText(dead);
    if (root) {
        ASSERT_EQ(0, chown(LockPathOf(stale).c_str(), kUser, kUser));
    }
    const std::string staleOwner = root ? "nobody" : getpwuid(geteuid())->pw_name;
    // A live lock, of a process that holds no descriptor of the port.
    const pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    std::ofstream(LockPathOf(locked)) << LockText(live);
    UartType(noUart, "0");
    UartType(uart, "4");
    // The kernel's console, as the layer reads sysfs.
    {
        struct stat st;
        ASSERT_EQ(0, stat(console.slavePath().c_str(), &st));
        std::system(("mkdir -p '" + sysfs + "/devices/ttyS0' '" + sysfs + "/class/tty/console'").c_str());
        std::ofstream(sysfs + "/class/tty/console/active") << "tty0 ttyS0\n";
        ASSERT_EQ(0, symlink((sysfs + "/devices/ttyS0").c_str(), (sysfs + "/dev/char/" + std::to_string(major(st.st_rdev)) +
                                                                   ":" + std::to_string(minor(st.st_rdev)))
                                                                      .c_str()));
    }
    serial::tty::OverrideSystemRoot(work.c_str());  // sysfs as the layer reads it: ours
    NamedHolder holder(work, held.slavePath(), false);
    ASSERT_GT(holder.pid(), 0);

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    std::map<int, std::string> watched;
    for (const auto& p : ptys) {
        const int wd = inotify_add_watch(watch, p->slavePath().c_str(), IN_OPEN);
        ASSERT_GE(wd, 0);
        watched[wd] = p->slavePath();
    }
    const auto states = States(portlist::ListPorts(sysfs));
    alignas(inotify_event) char events[4096];
    std::string opened;
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            opened += " " + watched[e->wd];
            at += sizeof *e + e->len;
        }
    }
    close(watch);
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);

    EXPECT_EQ("", opened) << "the list opened a device";
    EXPECT_EQ(LockText(dead), Slurp(LockPathOf(stale))) << "the stale lock file was taken over or removed";
    serial::tty::OverrideSystemRoot(nullptr);
    EXPECT_EQ(7u, states.size());
    const std::map<int, std::string> expected = {
        {33, "free"},
        {34, "free; stale " + LockPathOf(stale) + " of " + staleOwner + " names PID " + std::to_string(dead) +
                 ", which has ended"},
        {35, "held: " + LockPathOf(locked) + " names port_report_test (PID " + std::to_string(live) + ")"},
        {36, "no UART"},
        {37, "free"},
        {38, std::string("held by ") + kLongName + " (PID " + std::to_string(holder.pid()) + ")"},
        {39, "held: the kernel's console"},
    };
    for (const auto& [com, state] : expected) {
        const auto it = states.find(com);
        EXPECT_TRUE(it != states.end() && it->second == state)
            << "COM " << com << ": " << (it == states.end() ? "<not listed>" : it->second) << "\n  wanted: " << state;
    }
}

// Things at a COM number's path that are no serial port: the list says so,
// and never that whoever has /dev/null open holds a port.
TEST_F(ListedPorts, SaysWhatIsNoSerialPort) {
    NamedHolder holder(work, "/dev/null", false);
    ASSERT_GT(holder.pid(), 0);
    const std::string file = work + "/file", dir = work + "/dir";
    std::ofstream(file) << "x";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    PtyPair& pty = Port(33);
    ASSERT_TRUE(pty.ok());
    const std::map<int, std::pair<std::string, std::string>> cases = {
        {34, {"/dev/null", "not a serial device: no tty driver has the character device 1:3"}},
        {35, {"/dev/zero", "not a serial device: no tty driver has the character device 1:5"}},
        {36, {file, "not a device"}},
        {37, {dir, "not a device"}},
        // Ttys that are no ports, by the host kernel's list of tty drivers.
        {38, {"/dev/tty", "not a serial device: the terminal alias /dev/tty"}},
        {39, {"/dev/ptmx", "not a serial device: the system tty /dev/ptmx"}},
    };
    for (const auto& [com, c] : cases) serial::tty::OverrideDevicePath(com, c.first.c_str());
    auto states = States(portlist::ListPorts(sysfs));
    EXPECT_EQ("free", states[33]) << "a pty is a port";
    for (const auto& [com, c] : cases) {
        EXPECT_EQ(c.second, states[com]) << c.first;
        EXPECT_EQ(c.second, portlist::StateOfNode(c.first)) << c.first;
    }
}

// Raspberry Pi OS links the board's primary UART as serial0 and the other
// as serial1, whichever of ttyS0 and ttyAMA0 each is: the list names a link
// beside the node it leads to, and only a symlink that leads to that very node.
TEST_F(ListedPorts, NamesTheSerial0AndSerial1LinksOfANode) {
    const std::string dev = work + "/dev";  // the layer's /dev, as the test points it
    ASSERT_EQ(0, mkdir(dev.c_str(), 0755));
    // COM 1 and 97 open links of that /dev to the test's ptys, as ttyS0 and
    // ttyAMA0 are there; COM 33 opens its pty's own node.
    auto linkedPort = [&](int com, const std::string& name) {
        PtyPair& p = Port(com);
        EXPECT_EQ(0, symlink(p.slavePath().c_str(), (dev + "/" + name).c_str())) << name;
        serial::tty::OverrideDevicePath(com, (dev + "/" + name).c_str());
        return p.slavePath();
    };
    linkedPort(1, "ttyS0");
    const std::string pl011 = linkedPort(97, "ttyAMA0");
    Port(33);
    PtyPair noPort;  // a device that no COM number opens
    ASSERT_TRUE(noPort.ok());
    // COM 2 opens a node made in that /dev (of a pty's device number), so
    // that another name can be a hard link to it.
    PtyPair& nodeOf = Port(2);
    for (const auto& p : ptys) ASSERT_TRUE(p->ok());
    if (root) {
        struct stat st;
        ASSERT_EQ(0, stat(nodeOf.slavePath().c_str(), &st));
        ASSERT_EQ(0, mknod((dev + "/ttyS1").c_str(), S_IFCHR | 0600, st.st_rdev));
        serial::tty::OverrideDevicePath(2, (dev + "/ttyS1").c_str());
    }

    enum class Kind { Symlink, HardLink };
    struct Made {
        const char* name;
        Kind kind;
        std::string target;
    };
    const std::string serial0 = dev + "/serial0", serial1 = dev + "/serial1";
    struct Case {
        const char* what;
        std::vector<Made> made;
        std::map<int, std::string> aliases;  // none for every other port
        bool needsRoot;
    } cases[] = {
        {"Pi 3 and 4: the mini UART on the header, the PL011 for Bluetooth, linked as udev links them",
         {{"serial0", Kind::Symlink, "ttyS0"}, {"serial1", Kind::Symlink, "ttyAMA0"}},
         {{1, serial0}, {97, serial1}}, false},
        {"a link straight to the device behind the node's link", {{"serial0", Kind::Symlink, pl011}}, {{97, serial0}}, false},
        {"both names for one node", {{"serial0", Kind::Symlink, "ttyAMA0"}, {"serial1", Kind::Symlink, dev + "/ttyAMA0"}},
         {{97, serial0 + ", " + serial1}}, false},
        {"dangling links", {{"serial0", Kind::Symlink, "ttyS9"}, {"serial1", Kind::Symlink, dev + "/gone/ttyAMA0"}}, {}, false},
        {"a link to a device that no COM number opens", {{"serial0", Kind::Symlink, noPort.slavePath()}}, {}, false},
        {"a hard link to a port's node is no symlink; a symlink beside it is",
         {{"serial0", Kind::HardLink, dev + "/ttyS1"}, {"serial1", Kind::Symlink, "ttyS1"}}, {{2, serial1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;  // no node of its own without root
        unlink(serial0.c_str());
        unlink(serial1.c_str());
        for (const auto& m : c.made) {
            const std::string path = dev + "/" + m.name;
            ASSERT_EQ(0, m.kind == Kind::Symlink ? symlink(m.target.c_str(), path.c_str())
                                                 : link(m.target.c_str(), path.c_str()))
                << path;
        }
        serial::tty::OverrideSystemRoot(work.c_str());
        const auto ports = portlist::ListPorts(sysfs);
        serial::tty::OverrideSystemRoot(nullptr);
        std::map<int, std::string> aliases;
        for (const auto& p : ports)
            if (!p.alias.empty()) aliases[p.com] = p.alias;
        EXPECT_EQ(c.aliases, aliases);
        EXPECT_EQ(4u, ports.size());  // COM 1, 2, 33, 97
    }
}

// A board's UART that the kernel gave to another driver (Bluetooth's serdev
// controller on a Pi's PL011, with Debian's kernel) has no node and no tty:
// the list gives it a line of its own, at the COM number its tty would have
// had (the PL011's line is its device tree alias serialN), and says what
// took it; the state of that COM number's node says the same. A PL011 that
// is a tty is no such line, and neither a UART without an alias nor one on
// USB is given a number.
TEST_F(ListedPorts, SaysWhichUartAnotherDriverHas) {
    using taken_uart_tree::Kind;
    const std::string ttyAMA0 = work + "/dev/ttyAMA0";  // absent, as on the Pi
    serial::tty::OverrideDevicePath(97, ttyAMA0.c_str());
    const std::string taken =
        "absent: the board's UART 3f201000.serial is given to another driver (serdev: a device brcm,bcm43438-bt on "
        "it, Bluetooth)";
    using Listed = std::tuple<int, std::string, std::string, std::string>;  // COM, node, what, state
    struct Case {
        const char* what;
        Kind kind;
        std::string compatible;
        std::vector<Listed> listed;
        serial::posix::PortState com97;
        std::string com97Text;
    } cases[] = {
        {"the PL011 taken by Bluetooth, aliased serial0", Kind::SerdevWithAlias, "brcm,bcm43438-bt",
         {{97, ttyAMA0, "driver uart-pl011", taken}}, serial::posix::PortState::TakenByDriver, taken},
        {"the same without an alias", Kind::SerdevWithoutAlias, "brcm,bcm43438-bt",
         {{0, "", "driver uart-pl011",
           taken + "; no COM number: no device tree alias serialN names it, and its tty's number follows that"}},
         serial::posix::PortState::Absent, "absent"},
        {"the PL011 as a tty", Kind::NormalTty, "", {}, serial::posix::PortState::Absent, "absent"},
        {"a controller on a USB adapter, its device's words made safe", Kind::SerdevOnUsb, "brcm,x\x1b]0;pwned\x07",
         {{0, "", "driver ftdi_sio",
           "absent: the UART ttyUSB0 of a USB device is given to another driver (serdev: a device "
           "brcm,x\\x1b]0;pwned\\x07 on it, Bluetooth); no COM number: a USB device's tty has no fixed number"}},
         serial::posix::PortState::Absent, "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf '" + sysfs + "'").c_str());
        taken_uart_tree::Build(sysfs, c.kind, c.compatible);
        serial::tty::OverrideSystemRoot(work.c_str());
        const auto ports = portlist::ListPorts(sysfs);
        const portlist::NodeState com97 = portlist::NodeStateOf(ttyAMA0);
        serial::tty::OverrideSystemRoot(nullptr);
        std::vector<Listed> listed;
        for (const auto& p : ports) listed.emplace_back(p.com, p.node, p.what, p.state);
        EXPECT_EQ(c.listed, listed);
        EXPECT_EQ(c.com97, com97.state);
        EXPECT_EQ(c.com97Text, com97.text);
    }
}

// What a device on a serdev controller is, from its modalias when its node
// cannot be read: the kernel does not quote the name, so a name holding a T
// or a C is still read whole.
TEST(TakenUarts, ReadsANodesNameTypeAndCompatibleFromItsModalias) {
    struct {
        const char* modalias;
        const char* name;
        const char* type;
        const char* compatible;
    } cases[] = {
        {"of:NbluetoothT(null)Cbrcm,bcm43438-bt", "bluetooth", "(null)", "brcm,bcm43438-bt"},
        {"of:NbluToothT(null)Cbrcm,bcm43438-bt", "bluTooth", "(null)", "brcm,bcm43438-bt"},
        {"of:NgpsCTxT(null)Cu-blox,neo-6m", "gpsCTx", "(null)", "u-blox,neo-6m"},
        {"of:NbluToothTserialCbrcm,x", "bluTooth", "serial", "brcm,x"},
        {"of:NbtT(null)", "bt", "(null)", ""},
        {"of:NbtT(null)Cbrcm,aCbrcm,b", "bt", "(null)", "brcm,aCbrcm,b"},
        {"of:Nno-type", "", "", ""},
        {"acpi:BCM2E39:", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modalias);
        const portlist::OfModalias got = portlist::ParseOfModalias(c.modalias);
        EXPECT_EQ(c.name, got.name);
        EXPECT_EQ(c.type, got.type);
        EXPECT_EQ(c.compatible, got.compatible);
    }
}

TEST_F(ListedPorts, WhatAnUnprivilegedUserIsTold) {
    if (!root) GTEST_SKIP() << "needs root to give the nodes their owners";
    const group* g = getgrnam("tty");
    // The gid is copied out before the next getgrnam call, which may overwrite the entry g points
    // to. Zero stands for a group that was not found.
    const gid_t tty = g ? g->gr_gid : 0;
    g = getgrnam("dialout");
    const gid_t dialout = g ? g->gr_gid : 0;
    if (!tty || !dialout) GTEST_SKIP() << "no tty or dialout group here";
    struct Node {
        int com;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        const char* state;  // nullptr: told below
    } nodes[] = {
        // A terminal: joining tty would not help, and would let the user
        // write to other users' terminals.
        {40, 0, tty, 0620, "not permitted: the device is root:tty, mode 0620, and no group for users may read and write it"},
        {41, 0, 0, 0600, "not permitted: the device is root:root, mode 0600, and no group for users may read and write it"},
        {42, 0, dialout, 0660, "not permitted: join the group dialout (sudo usermod -aG dialout \"$USER\"), then log in again"},
        {43, kUser, kUser, 0600, nullptr},  // the user's own, flocked by a root process the user cannot see
    };
    for (const auto& n : nodes) {
        PtyPair& p = Port(n.com);
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(0, chown(p.slavePath().c_str(), n.uid, n.gid));
        ASSERT_EQ(0, chmod(p.slavePath().c_str(), n.mode));
    }
    // ptys.back() is COM 43's pty only because that node is last in the table; a node added after
    // it would get the lock instead.
    NamedHolder locker(work, ptys.back()->slavePath(), true);
    ASSERT_GT(locker.pid(), 0);

    int report[2];
    ASSERT_EQ(0, pipe(report));
    // The list runs in a child because giving up root cannot be undone, and the parent still needs
    // it. The child inherits the overrides with its memory and leaves by _exit, so the fixture's
    // TearDown does not run twice.
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // The order matters: after setuid the process may no longer change its groups. Emptying
        // the supplementary groups keeps root's own from granting access to a node.
        if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(1);
        std::string text;
        for (const auto& e : portlist::ListPorts(sysfs)) text += std::to_string(e.com) + "=" + e.state + "\n";
        if (write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or read would never report the end of the
    // text. Reading comes before waitpid so that a child with a full pipe cannot block both.
    close(report[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

    for (const auto& n : nodes) {
        // The text for COM 43 is put together here because it holds the locker's PID, unknown when
        // the table was written. The line end added in the search makes the state match to its
        // end, not just as a prefix.
        const std::string want = std::to_string(n.com) + "=" +
                                 (n.state ? n.state
                                          : std::string("held by ") + kLongName + " (PID " +
                                                std::to_string(locker.pid()) + "), which locks it");
        EXPECT_NE(std::string::npos, text.find(want + "\n")) << "wanted: " << want << "\ngot:\n" << text;
    }
}

}  // namespace
