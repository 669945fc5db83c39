// SPDX-License-Identifier: MIT
// What the port list says a device is, from a sysfs tree made for the test.
// (The list itself probes every COM number, so it runs only in the neighbour
// test, in a namespace whose /dev has no real serial nodes.)
#include "port_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FakeSysfs : public ::testing::Test {
protected:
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
        Link(pnp + "/00:01:0/driver", "bus/serial-base/drivers/ctrl");
        Link(pnp + "/driver", "bus/pnp/drivers/serial");
        Link("class/tty/ttyS0/device", pnp + "/00:01:0/00:01:0.0");
        // A tty whose device has no driver bound.
        Dir("devices/platform/fe201000.serial");
        Link("class/tty/ttyAMA1/device", "devices/platform/fe201000.serial");
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }

    void Dir(const std::string& rel) { std::system(("mkdir -p '" + root + "/" + rel + "'").c_str()); }
    void File(const std::string& rel, const std::string& text) {
        Dir(rel.substr(0, rel.rfind('/')));
        std::ofstream(root + "/" + rel) << text;
    }
    void Link(const std::string& rel, const std::string& target) {
        Dir(rel.substr(0, rel.rfind('/')));
        ASSERT_EQ(0, symlink((root + "/" + target).c_str(), (root + "/" + rel).c_str())) << rel;
    }
    std::string root;
};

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
    std::ostringstream none;
    portlist::PrintPorts(none, {});
    EXPECT_EQ("No port of COM 1-128 exists (/dev/ttyS0-31, ttyUSB0-31, ttyACM0-31, ttyAMA0-31).\n", none.str());

    std::ostringstream two;
    portlist::PrintPorts(two, {{1, "/dev/ttyS0", "driver serial8250", "free"},
                               {100, "/dev/ttyAMA3", "driver uart-pl011", "held by minicom (PID 42)"}});
    EXPECT_EQ("COM   device        what               state\n"
              "1     /dev/ttyS0    driver serial8250  free\n"
              "100   /dev/ttyAMA3  driver uart-pl011  held by minicom (PID 42)\n",
              two.str());
}

}  // namespace
