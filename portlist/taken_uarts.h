// SPDX-License-Identifier: MIT
// UARTs that the kernel gave to another driver instead of a tty: a serial
// device bus ("serdev") controller sits on the UART, and the device on it
// (a Bluetooth chip, mostly) has the port. No /dev node and no tty exist
// for such a UART, so its COM number would only say "absent"; sysfs tells
// which UART it is and what took it, and the device tree which COM number
// its tty would have had.
#ifndef TOLVO_TAKEN_UARTS_H
#define TOLVO_TAKEN_UARTS_H

#include <string>
#include <vector>

namespace portlist {

// Every text in it has been made safe to show by text::SafeText.
struct TakenUart {
    std::string device;  // the UART's own device, "3f201000.serial"
    std::string driver;  // its driver, "uart-pl011"; empty for none bound
    bool onUsb = false;  // a USB device, not the board's
    int com = 0;         // the COM number its tty would have had; 0 when that cannot be told
    std::string text;    // "absent: the board's UART ... is given to another driver (...)"
};

// The serdev controllers of /sys/bus/serial under `sysfsRoot` and the UART
// each sits on. Its COM number comes from its driver's family of ttys
// (ttyAMA for the PL011, ttyS for the 8250s) and the device tree alias
// serialN that names the UART's node, which is the line the driver gives
// it. It opens no device.
std::vector<TakenUart> TakenUarts(const std::string& sysfsRoot);

// A device's modalias of the device tree ("of:NbluetoothT(null)Cbrcm,bcm43438-bt"):
// its node's name, its device_type ("(null)" for none) and the rest after the
// first C, its compatible strings. All empty for another kind of modalias.
struct OfModalias {
    std::string name;
    std::string type;
    std::string compatible;
};
OfModalias ParseOfModalias(const std::string& modalias);

}  // namespace portlist

#endif
