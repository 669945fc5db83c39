// SPDX-License-Identifier: MIT
#include "usb_adapter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace comnumbers {
namespace {

// An attribute's text without the newline the kernel ends it with; false when
// there is no such attribute. Whatever else it holds is kept.
bool ReadAttr(const std::string& dir, const char* name, std::string& out) {
    const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return false;
    out.assign(buf, static_cast<std::size_t>(n));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return true;
}

bool HexDigits(const std::string& s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// "ttyUSB12" -> "ttyUSB"; empty for a name that is not of our families.
std::string Family(const std::string& tty) {
    for (const char* f : {"ttyUSB", "ttyACM"}) {
        const std::string fam = f;
        if (tty.size() > fam.size() && tty.compare(0, fam.size(), fam) == 0 &&
            tty.find_first_not_of("0123456789", fam.size()) == std::string::npos)
            return fam;
    }
    return "";
}

// udev's devpath: under /devices, no "." or ".." part, no empty part.
bool ValidDevpath(const std::string& p) {
    if (p.compare(0, 9, "/devices/") != 0 || p.size() > 2048 || p.back() == '/') return false;
    for (std::size_t at = 1; at < p.size();) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        const std::string part = p.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        for (unsigned char c : part)
            if (c < 0x21 || c > 0x7e) return false;
        at = end + 1;
    }
    return true;
}

// The number of a tty of our families: 12 of "ttyUSB12".
int TtyIndex(const std::string& tty) {
    const std::string digits = tty.substr(Family(tty).size());
    return digits.size() > 6 ? -1 : std::atoi(digits.c_str());
}

// A usb-serial port's port_number, -1 for text that is none (the kernel's is a byte).
int PortNumber(const std::string& text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int n = std::atoi(text.c_str());
    return n <= kMaxPlace ? n : -1;
}

// One port of an interface as its listing shows it: the tty's number, its
// port_number file's text (if it has one) and whether its tty is there.
struct Listed {
    int index = -1;
    bool hasNumber = false;
    int number = -1;  // a valid port_number, else -1
    bool ttyThere = false;
};

// The interface's ttys of one family, by their number. usb-serial puts
// ttyUSBn itself, cdc-acm a tty/ttyACMn, below the interface: only the first
// are listed (an ACM interface has one tty, at place 0).
std::map<int, Listed> ListInterface(const std::string& iface, const std::string& family) {
    std::map<int, Listed> ports;
    if (DIR* d = opendir(iface.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (Family(name) != family || TtyIndex(name) < 0) continue;
            Listed p;
            p.index = TtyIndex(name);
            std::string text;
            p.hasNumber = ReadAttr(iface + "/" + name, "port_number", text);
            p.number = p.hasNumber ? PortNumber(text) : -1;
            p.ttyThere = IsDir(iface + "/" + name + "/tty/" + name);
            ports[p.index] = p;
        }
        closedir(d);
    }
    return ports;
}

bool SameListing(const std::map<int, Listed>& a, const std::map<int, Listed>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.first == y.first && x.second.hasNumber == y.second.hasNumber &&
                      x.second.number == y.second.number && x.second.ttyThere == y.second.ttyThere;
           });
}

// The tty's place among the ports of its interface, -1 (with `why`) where
// the listing cannot tell it. The usb-serial port's port_number where the
// driver gives every port of the interface one of its own, else its place in
// the kernel's order among the interface's ttys of its family (ttyUSB4..7 of
// a 4-port adapter are 0..3 however they are numbered after a replug).
// Numbers given twice or beyond a byte cannot tell the ports apart, and two
// ports with one place would share a COM number.
//
// usb-serial gives every port a port_number, and adds and removes the ports
// one by one in their order: a port without one beside ports with theirs is
// being added or removed, and the kernel's order is then no place of
// anyone's (ports before it gone make a later port's place smaller). A port
// with its own number still has it; the one without gets none. Without any
// port_number, a port before the tty in the kernel's order whose tty is
// gone says the adapter is being unplugged (it removes its ports from the
// first on), and the tty's place counted now would be another port's.
int PlaceOnInterface(const std::map<int, Listed>& ports, int mine, bool& fromDriver, std::string& why) {
    fromDriver = false;
    const auto own = ports.find(mine);
    int place = 0, withFile = 0;
    std::map<int, int> used;  // port_number -> how many ports give it
    bool valid = true;
    for (const auto& p : ports) {
        if (p.first < mine) ++place;
        if (p.second.hasNumber) ++withFile;
        if (p.second.number < 0) valid = false;
        else ++used[p.second.number];
    }
    const bool ownNumber = own != ports.end() && own->second.number >= 0 && used[own->second.number] == 1;
    if (withFile > 0 && withFile < static_cast<int>(ports.size())) {
        if (ownNumber) return fromDriver = true, own->second.number;
        why = "a port of its interface is part-way through being added or removed (its port_number missing)";
        return -1;
    }
    if (valid && ownNumber && std::all_of(used.begin(), used.end(), [](const auto& u) { return u.second == 1; }))
        return fromDriver = true, own->second.number;
    for (const auto& p : ports)
        if (p.first < mine && !p.second.ttyThere) {
            why = "a port of its interface before it is being removed (an unplug under way)";
            return -1;
        }
    return place;
}

// The root hub's place among its controller's root hubs, 1 for the first:
// an xHCI controller registers its high-speed root hub before its
// SuperSpeed one, so the lower bus number is the first whatever numbers the
// buses get (those follow the order the controllers were found in).
int HubOnController(const std::string& controller, const std::string& rootHub) {
    const auto bus = [](const std::string& name) {
        return name.size() > 3 && name.size() < 10 && name.compare(0, 3, "usb") == 0 &&
                       name.find_first_not_of("0123456789", 3) == std::string::npos
                   ? std::atoi(name.c_str() + 3)
                   : -1;
    };
    const int mine = bus(Base(rootHub));
    int place = 1;
    if (DIR* d = opendir(controller.c_str())) {
        while (const dirent* e = readdir(d)) {
            const int other = bus(e->d_name);
            if (other >= 0 && other < mine && IsDir(controller + "/" + e->d_name)) ++place;
        }
        closedir(d);
    }
    return place;
}

}  // namespace

bool ReadAdapter(const std::string& sysfsRoot, const std::string& devpath, Adapter& out, std::string& why) {
    if (!ValidDevpath(devpath)) {
        why = "not a device path";
        return false;
    }
    const std::string tty = Base(devpath);
    out = Adapter{};
    out.family = Family(tty);
    if (out.family.empty() || TtyIndex(tty) < 0) {
        why = "not a USB serial tty";
        return false;
    }
    out.ttyIndex = TtyIndex(tty);
    // Up from the tty: the USB interface, then the USB device, then its root hub.
    const std::string top = sysfsRoot + "/devices";
    std::string dir = sysfsRoot + devpath, iface, device;
    for (; dir.size() > top.size(); dir = Parent(dir)) {
        if (iface.empty() && IsFile(dir + "/bInterfaceNumber")) iface = dir;
        if (!iface.empty() && IsFile(dir + "/idVendor") && IsFile(dir + "/devpath")) {
            device = dir;
            break;
        }
    }
    if (device.empty()) {
        why = "not on USB";
        return false;
    }
    std::string vendor, product;
    // As the kernel writes them, four hex digits and two: the record holds no other.
    if (!ReadAttr(device, "idVendor", vendor) || !ReadAttr(device, "idProduct", product) ||
        !ReadAttr(iface, "bInterfaceNumber", out.iface) || !HexDigits(vendor, 4) || !HexDigits(product, 4) ||
        !HexDigits(out.iface, 2)) {
        why = "no USB IDs";
        return false;
    }
    out.usb = vendor + ":" + product;
    if (!ReadAttr(device, "serial", out.serial) || out.serial.size() > kMaxSerial) out.serial.clear();
    // The port: the controller above the root hub ("usb1"), the chain of hub
    // ports ("2.3" of the device "1-2.3") and the interface's "1.0" of "1-2.3:1.0".
    // The bus number is left out: it follows the order the controllers were
    // found in. Which of its controller's root hubs it is goes beside it.
    std::string hub = device;
    while (Parent(hub).size() > top.size() && Base(Parent(hub)).compare(0, 3, "usb") != 0) hub = Parent(hub);
    const std::string root = Parent(hub);
    const std::string name = Base(device), ifname = Base(iface);
    const std::size_t dash = name.find('-'), colon = ifname.find(':');
    // A root hub right below /devices has no controller to name the port by.
    if (root.size() <= top.size() || Parent(root).size() <= top.size() + 1 || Base(root).compare(0, 3, "usb") != 0 ||
        dash == std::string::npos || colon == std::string::npos) {
        why = "no USB port path";
        return false;
    }
    const std::map<int, Listed> listed = ListInterface(iface, out.family);
    out.place = PlaceOnInterface(listed, out.ttyIndex, out.placeFromDriver, why);
    if (out.place < 0) return false;
    out.hub = HubOnController(Parent(root), root);
    // An attribute missing (no serial number, no port_number) is also what a
    // device unplugged while it is read shows, its attributes going one by
    // one. The kernel takes the tty away before the device's attributes, so
    // with the tty (and the device) still there after the reads, what was
    // missing is missing from the device itself; else it is gone, and
    // whatever was read is no adapter to number or record. Its interface's
    // other ports go one by one too: a listing that changed meanwhile told a
    // place that may be another port's.
    if (!IsDir(sysfsRoot + devpath) || !IsDir(device) || !SameListing(listed, ListInterface(iface, out.family))) {
        why = "unplugged while it was read";
        return false;
    }
    out.port = Parent(root).substr(top.size() + 1) + "/" + name.substr(dash + 1) + ":" + ifname.substr(colon + 1);
    return true;
}

std::vector<Present> PresentAdapters(const std::string& sysfsRoot) {
    std::vector<Present> found;
    const std::string classDir = sysfsRoot + "/class/tty";
    DIR* d = opendir(classDir.c_str());
    if (!d) return found;
    while (const dirent* e = readdir(d)) {
        const std::string tty = e->d_name;
        if (Family(tty).empty()) continue;
        char resolved[PATH_MAX];
        if (!realpath((classDir + "/" + tty).c_str(), resolved)) continue;
        const std::string full = resolved;
        char rootResolved[PATH_MAX];
        if (!realpath(sysfsRoot.c_str(), rootResolved)) continue;
        const std::string rootPath = rootResolved;
        if (full.compare(0, rootPath.size(), rootPath) != 0) continue;
        Present p;
        p.tty = tty;
        std::string why;
        if (ReadAdapter(sysfsRoot, full.substr(rootPath.size()), p.adapter, why)) found.push_back(p);
    }
    closedir(d);
    return found;
}

}  // namespace comnumbers
