// SPDX-License-Identifier: MIT
#include "taken_uarts.h"

#include "safe_text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace portlist {

namespace {

constexpr size_t kAttrMax = 4096;  // a sysfs attribute is one page at most

std::string Head(const std::string& path) {
    std::string text(kAttrMax, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    size_t have = 0;
    for (ssize_t got; have < kAttrMax && (got = read(fd, &text[have], kAttrMax - have)) > 0;)
        have += static_cast<size_t>(got);
    close(fd);
    text.resize(have);
    return text;
}

// An attribute's first value: up to a NUL (device tree properties end in
// one, and a list of strings is separated by them) or a line end.
std::string FirstValue(const std::string& text) { return text.substr(0, text.find_first_of(std::string("\0\n", 2))); }

std::string Resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `name` is `prefix` and a decimal number after it, which goes to `n`.
bool NumberAfter(const std::string& name, const std::string& prefix, int& n) {
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        n = n * 10 + (name[i] - '0');
    }
    return true;
}

// The driver's family of ttys and the COM number of its first: only the
// drivers that give a UART the line of its device tree alias serialN, with
// a family of the table. Others (imx-uart's ttymxc, say) have no COM number.
int FirstComOf(const std::string& driver) {
    if (driver == "uart-pl011") return 97;  // ttyAMA
    for (const char* eight250 : {"bcm2835-aux-uart", "of_serial", "dw-apb-uart"})
        if (driver == eight250) return 1;  // ttyS
    return 0;
}

// "serdev: a device brcm,bcm43438-bt on it, Bluetooth": what is on the
// controller, from each device's node in the device tree, else from its
// modalias ("of:NbluetoothT(null)Cbrcm,bcm43438-bt").
std::string TakerOf(const std::string& controller) {
    const std::string name = BaseName(controller);
    std::string devices;
    for (const std::string& entry : Entries(controller)) {
        int n = 0;
        if (!NumberAfter(entry, name + "-", n)) continue;
        const std::string dir = controller + "/" + entry;
        std::string compatible = FirstValue(Head(dir + "/of_node/compatible"));
        std::string node = FirstValue(Head(dir + "/of_node/name"));
        const OfModalias alias = ParseOfModalias(FirstValue(Head(dir + "/modalias")));
        if (node.empty()) node = alias.name;
        if (compatible.empty()) compatible = alias.compatible;
        std::string what = "a device";
        if (!compatible.empty()) what += " " + text::SafeText(compatible);
        what += " on it";
        if (node == "bluetooth")
            what += ", Bluetooth";
        else if (!node.empty())
            what += ", " + text::SafeText(node);
        const std::string driver = BaseName(Resolved(dir + "/driver"));
        if (!driver.empty()) what += ", driver " + text::SafeText(driver);
        devices += (devices.empty() ? "" : "; ") + what;
    }
    return "serdev: " + (devices.empty() ? std::string("no device on it") : devices);
}

// The N of the device tree alias serialN that names the node `ofNode`
// (resolved) of the device tree under `sysfsRoot`; -1 for none.
int AliasOf(const std::string& sysfsRoot, const std::string& ofNode) {
    if (ofNode.empty()) return -1;
    const std::string base = sysfsRoot + "/firmware/devicetree/base";
    for (const std::string& entry : Entries(base + "/aliases")) {
        int n = 0;
        if (!NumberAfter(entry, "serial", n)) continue;
        // A node's path, "/soc/serial@7e201000": the bus's address, not the
        // one in the device's name (3f201000.serial).
        const std::string path = FirstValue(Head(base + "/aliases/" + entry));
        if (!path.empty() && path[0] == '/' && Resolved(base + path) == ofNode) return n;
    }
    return -1;
}

}  // namespace

OfModalias ParseOfModalias(const std::string& modalias) {
    OfModalias parsed;
    if (modalias.compare(0, 4, "of:N") != 0) return parsed;
    // The kernel writes "of:N<name>T<type>" and "C<compatible>" for each,
    // with no quoting: a name may hold a T or a C itself. Nearly every node
    // has no device_type, "(null)", which marks the end of the name for
    // certain; a type of its own ends at the first C after it, and the name
    // at the last T before that C.
    size_t type = modalias.find("T(null)", 4);
    size_t compat = type == std::string::npos ? type : type + 7;
    if (type == std::string::npos) {
        const size_t firstT = modalias.find('T', 4);
        if (firstT == std::string::npos) return parsed;
        compat = modalias.find('C', firstT);
        type = modalias.rfind('T', compat == std::string::npos ? std::string::npos : compat - 1);
    }
    parsed.name = modalias.substr(4, type - 4);
    parsed.type = modalias.substr(type + 1, compat == std::string::npos ? compat : compat - type - 1);
    if (compat < modalias.size() && modalias[compat] == 'C') parsed.compatible = modalias.substr(compat + 1);
    return parsed;
}

std::vector<TakenUart> TakenUarts(const std::string& sysfsRootAsGiven) {
    std::vector<TakenUart> taken;
    // Resolved, as the devices' paths are, so that the walks up stop at it.
    const std::string sysfsRoot = Resolved(sysfsRootAsGiven);
    if (sysfsRoot.empty()) return taken;
    const std::string bus = sysfsRoot + "/bus/serial/devices";
    for (const std::string& entry : Entries(bus)) {
        int n = 0;
        // serial0 is a controller; serial0-0 the device on it.
        if (!NumberAfter(entry, "serial", n)) continue;
        const std::string controller = Resolved(bus + "/" + entry);
        if (controller.empty()) continue;
        // The UART the controller sits on: newer kernels put the serial
        // core's own port and ctrl devices between them.
        std::string uart = controller.substr(0, controller.rfind('/'));
        std::string driver;
        for (; uart.size() > sysfsRoot.size(); uart = uart.substr(0, uart.rfind('/'))) {
            const std::string bound = Resolved(uart + "/driver");
            if (bound.find("/bus/serial-base/") != std::string::npos) continue;
            driver = BaseName(bound);
            break;
        }
        if (uart.size() <= sysfsRoot.size()) continue;
        TakenUart t;
        t.device = text::SafeText(BaseName(uart));
        t.driver = text::SafeText(driver);
        for (std::string d = uart; d.size() > sysfsRoot.size() && !t.onUsb; d = d.substr(0, d.rfind('/')))
            t.onUsb = access((d + "/idVendor").c_str(), F_OK) == 0;
        // A USB device's ttys are numbered as they come; the board's by the device tree.
        std::string noNumber;
        const int first = FirstComOf(driver);
        const int line = AliasOf(sysfsRoot, Resolved(uart + "/of_node"));
        if (t.onUsb)
            noNumber = "a USB device's tty has no fixed number";
        else if (first == 0)
            noNumber = driver.empty() ? "no driver is bound to it"
                                      : "the ttys of driver " + t.driver + " are none of the table's";
        else if (line < 0)
            noNumber = "no device tree alias serialN names it, and its tty's number follows that";
        else if (line >= 32)
            noNumber = "its alias serial" + std::to_string(line) + " is beyond the table";
        else
            t.com = first + line;
        t.text = "absent: " + (t.onUsb ? "the UART " + t.device + " of a USB device" : "the board's UART " + t.device) +
                 " is given to another driver (" + TakerOf(controller) + ")" +
                 (noNumber.empty() ? "" : "; no COM number: " + noNumber);
        taken.push_back(t);
    }
    return taken;
}

}  // namespace portlist
