// SPDX-License-Identifier: MIT
// What tolvo_serial_io says when the table's open of a tty failed: the
// reason scripts read and the words for a person, on sysfs trees of the
// test's own and the test's own ptys, linked in a /dev of its own.
#include "device_names.h"
#include "lock_file.h"
#include "open_failure.h"
#include "pty_pair.h"
#include "sysfs_tty.h"
#include "taken_uart_tree.h"
#include "win32_serial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

class OpenFailure : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tolvo-open-failure-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        work = dir;
        sysfs = work + "/sys";
        dev = work + "/dev";
        ASSERT_EQ(0, mkdir(dev.c_str(), 0755));
        ASSERT_EQ(0, mkdir((work + "/lock").c_str(), 01777));
        serial::tty::OverrideLockDirectory((work + "/lock").c_str());
        for (int com = 1; com <= serial::tty::kMaxComNumber; ++com)
            serial::tty::OverrideDevicePath(com, "/nonexistent/tolvo-no-port");
    }
    void TearDown() override {
        serial::tty::OverrideSystemRoot(nullptr);
        for (int com = 1; com <= serial::tty::kMaxComNumber; ++com) serial::tty::OverrideDevicePath(com, nullptr);
        serial::tty::OverrideLockDirectory(nullptr);
        std::system(("rm -rf '" + work + "'").c_str());
    }
    // The reason and the words after an open of COM `com` that failed.
    cli::OpenFailure Failed(int com) {
        const std::string name = "\\\\.\\COM" + std::to_string(com);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return {"opened", ""};
        }
        return cli::WhyNotOpened(com);
    }
    std::string work, sysfs, dev;
};

// The kernel's console is no program's to end: the words say how a console
// is freed, under the name console= gives it, and keep their start and the
// reason, which scripts read.
TEST_F(OpenFailure, TellsHowTheKernelsConsoleIsFreed) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string node = dev + "/ttyS1";
    ASSERT_EQ(0, symlink(pty.slavePath().c_str(), node.c_str()));
    serial::tty::OverrideDevicePath(2, node.c_str());
    struct stat st;
    ASSERT_EQ(0, stat(node.c_str(), &st));
    const std::string tty = sysfs + "/devices/platform/soc/3f215040.serial/tty/ttyS1";
    taken_uart_tree::Dir(tty);
    taken_uart_tree::File(sysfs + "/class/tty/console/active", "ttyS1\n");
    ASSERT_TRUE(taken_uart_tree::Link(
        sysfs + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)), tty));
    serial::tty::OverrideSystemRoot(work.c_str());
    const cli::OpenFailure failure = Failed(2);
    EXPECT_EQ("held", failure.reason);
    EXPECT_EQ("COM 2 (" + node +
                  "): held: the kernel's console; to free it, take console=ttyS1 off the kernel "
                  "command line (cmdline.txt on a Raspberry Pi) and reboot, and stop its login prompt (systemctl "
                  "disable --now serial-getty@ttyS1.service)",
              failure.text);
}

// A board's UART that the kernel gave to another driver has no node: COM 97
// says so, and which driver has it, when the device tree tells that the
// PL011 would have been ttyAMA0; otherwise it is absent as before.
TEST_F(OpenFailure, TellsABoardsUartTakenByAnotherDriverFromAnAbsentOne) {
    using taken_uart_tree::Kind;
    const std::string ttyAMA0 = dev + "/ttyAMA0";
    serial::tty::OverrideDevicePath(97, ttyAMA0.c_str());
    const std::string absent = "COM 97 (" + ttyAMA0 +
                               "): absent, no such device; is the adapter plugged in? tolvo_serial_ports lists the "
                               "COM numbers that have a device";
    struct Case {
        const char* what;
        Kind kind;
        std::string reason;
        std::string text;
    } cases[] = {
        {"the PL011 taken by Bluetooth, aliased serial0", Kind::SerdevWithAlias, "taken by a driver",
         "COM 97 (" + ttyAMA0 +
             "): absent: the board's UART 3f201000.serial is given to another driver (serdev: a device "
             "brcm,bcm43438-bt on it, Bluetooth); how to free it: \"Raspberry Pi UARTs\" in "
             "/usr/share/doc/tolvo-serial-sample/serial-ports.md.gz"},
        {"the same without an alias: not known to be COM 97", Kind::SerdevWithoutAlias, "absent", absent},
        {"the PL011 as a tty, its node gone", Kind::NormalTty, "absent", absent},
        {"a controller on a USB adapter", Kind::SerdevOnUsb, "absent", absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf '" + sysfs + "'").c_str());
        taken_uart_tree::Build(sysfs, c.kind);
        serial::tty::OverrideSystemRoot(work.c_str());
        const cli::OpenFailure failure = Failed(97);
        serial::tty::OverrideSystemRoot(nullptr);
        EXPECT_EQ(c.reason, failure.reason);
        EXPECT_EQ(c.text, failure.text);
    }
}

}  // namespace
