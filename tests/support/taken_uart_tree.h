// SPDX-License-Identifier: MIT
// sysfs trees of the test's own with a UART that another driver may have
// been given, as a Raspberry Pi 3 on Debian's kernel shows it: Bluetooth's
// serdev controller on the PL011, so that no ttyAMA0 exists, and the device
// tree's aliases that give the PL011 its line.
#ifndef TOLVO_TEST_TAKEN_UART_TREE_H
#define TOLVO_TEST_TAKEN_UART_TREE_H

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace taken_uart_tree {

enum class Kind {
    SerdevWithAlias,     // the PL011 taken by Bluetooth, aliased serial0
    SerdevWithoutAlias,  // the same, with no alias for its node
    NormalTty,           // the PL011 as a tty of its own: nothing taken
    SerdevOnUsb,         // a controller on a USB adapter's port
};

inline void Dir(const std::string& path) { std::system(("mkdir -p '" + path + "'").c_str()); }
inline void File(const std::string& path, const std::string& text) {
    Dir(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
}
inline bool Link(const std::string& path, const std::string& target) {
    Dir(path.substr(0, path.rfind('/')));
    return symlink(target.c_str(), path.c_str()) == 0;
}

// Builds the tree under `sys`; `compatible` is what the device on the
// controller says it is (a hostile one, say).
inline void Build(const std::string& sys, Kind kind, const std::string& compatible = "brcm,bcm43438-bt") {
    const std::string dt = sys + "/firmware/devicetree/base";
    const std::string pl011 = sys + "/devices/platform/soc/3f201000.serial";
    File(dt + "/soc/serial@7e201000/name", std::string("serial\0", 7));
    File(dt + "/soc/serial@7e215040/name", std::string("serial\0", 7));
    // The mini UART is serial1 in every tree.
    File(dt + "/aliases/serial1", std::string("/soc/serial@7e215040\0", 21));
    if (kind != Kind::SerdevWithoutAlias) File(dt + "/aliases/serial0", std::string("/soc/serial@7e201000\0", 21));
    Dir(sys + "/bus/amba/drivers/uart-pl011");
    Dir(sys + "/bus/serial/devices");
    Link(pl011 + "/driver", sys + "/bus/amba/drivers/uart-pl011");
    Link(pl011 + "/of_node", dt + "/soc/serial@7e201000");
    std::string uart = pl011;
    if (kind == Kind::NormalTty) {
        Dir(pl011 + "/tty/ttyAMA0");
        Link(sys + "/class/tty/ttyAMA0", pl011 + "/tty/ttyAMA0");
        return;
    }
    if (kind == Kind::SerdevOnUsb) {
        const std::string usb = sys + "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        File(usb + "/idVendor", "0403\n");
        uart = usb + "/1-2:1.0/ttyUSB0";
        Dir(sys + "/bus/usb-serial/drivers/ftdi_sio");
        Link(uart + "/driver", sys + "/bus/usb-serial/drivers/ftdi_sio");
    }
    const std::string controller = uart + "/serial0";
    File(controller + "/serial0-0/modalias", "of:NbluetoothT(null)C" + compatible + "\n");
    Link(sys + "/bus/serial/devices/serial0", controller);
    Link(sys + "/bus/serial/devices/serial0-0", controller + "/serial0-0");
}

}  // namespace taken_uart_tree

#endif
