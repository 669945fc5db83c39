// SPDX-License-Identifier: MIT
// Reads what a USB tty is from sysfs: the identity its COM number is kept by.
#ifndef TOLVO_USB_ADAPTER_H
#define TOLVO_USB_ADAPTER_H

#include "com_numbers.h"

#include <string>
#include <vector>

namespace comnumbers {

// A serial number longer than this is no identity (a USB string holds at
// most 126 characters); such an adapter is known by its port.
constexpr std::size_t kMaxSerial = 512;

// The adapter whose tty is at `devpath` (as udev gives it, "/devices/...")
// under `sysfsRoot`. False, with `why`, for a tty that is not a USB serial
// adapter of ours (ttyUSB, ttyACM) or a devpath that is not one.
bool ReadAdapter(const std::string& sysfsRoot, const std::string& devpath, Adapter& out, std::string& why);

struct Present {
    std::string tty;  // "ttyUSB0"
    Adapter adapter;
};

// Every USB serial adapter present now, from sysfsRoot/class/tty.
std::vector<Present> PresentAdapters(const std::string& sysfsRoot);

}  // namespace comnumbers

#endif
