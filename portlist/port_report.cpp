// SPDX-License-Identifier: MIT
#include "port_report.h"

#include "ComTools.h"
#include "device_names.h"
#include "holders.h"
#include "lock_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace portlist {

namespace {

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ProcessName(pid_t pid) {
    const std::string comm = FirstLine("/proc/" + std::to_string(pid) + "/comm");
    return (comm.empty() ? std::string("a process") : comm) + " (PID " + std::to_string(pid) + ")";
}

bool InGroupNow(gid_t gid) {
    if (getegid() == gid) return true;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid) return true;
    return false;
}

bool ListedInGroup(const struct group& g) {
    const passwd* me = getpwuid(getuid());
    if (!me) return false;
    if (me->pw_gid == g.gr_gid) return true;
    for (char** m = g.gr_mem; m && *m; ++m)
        if (std::strcmp(*m, me->pw_name) == 0) return true;
    return false;
}

std::string WhyNotPermitted(const std::string& node) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0) return "not permitted";
    const struct group* g = getgrgid(st.st_gid);
    const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
    if (!InGroupNow(st.st_gid)) {
        if (g && ListedInGroup(*g)) return "not permitted: log in again, so that your membership of " + name + " applies";
        return "not permitted: join the group " + name + " (sudo adduser $USER " + name + "), then log in again";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "not permitted: the device's mode " + std::string(mode) + " does not let its group " + name + " read and write";
}

// Why the table could not have a port that exists.
std::string WhyNotAvailable(const std::string& node) {
    if (access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) return WhyNotPermitted(node);
    struct stat st;
    if (stat(node.c_str(), &st) == 0) {
        pid_t pids[4];
        const int n = posix_serial::OtherHolders(st, pids, 4);
        if (n > 0) {
            std::string who = "held by ";
            for (int i = 0; i < n && i < 4; ++i)
                who += (i ? ", " : "") + (pids[i] ? ProcessName(pids[i]) : "one of more processes than it follows");
            if (n > 4) who += " and " + std::to_string(n - 4) + " more";
            return who;
        }
    }
    char lockPath[sizeof posix_serial::PortLock::path];  // as the layer names it
    if (posix_serial::LockPathFor(node.c_str(), lockPath, sizeof lockPath)) {
        const posix_serial::LockInfo lock = posix_serial::ReadLockAt(lockPath);
        if (lock.state == posix_serial::LockState::HeldByOther)
            return "held: " + std::string(lockPath) + " names " + ProcessName(lock.pid);
        if (lock.state == posix_serial::LockState::Unreadable)
            return "held: " + std::string(lockPath) + " names no process (remove it if nothing uses the port)";
    }
    return "held by a process this user cannot see (one that locks the port)";
}

}  // namespace

std::string DescribeDevice(const std::string& sysfsRoot, const std::string& node) {
    const std::string target = Resolved(node);
    if (target.rfind("/dev/pts/", 0) == 0) return "pseudo-terminal " + target;
    const std::string device = sysfsRoot + "/class/tty/" + BaseName(target.empty() ? node : target) + "/device";
    std::string dir = Resolved(device);
    if (dir.empty()) return "no device information";
    // Newer kernels put the serial core's own "port" and "ctrl" devices between
    // a UART's tty and its driver; the driver that names the hardware is above.
    std::string driver;
    for (std::string d = dir; d.size() > sysfsRoot.size(); d = d.substr(0, d.rfind('/'))) {
        const std::string bound = Resolved(d + "/driver");
        if (bound.find("/bus/serial-base/") != std::string::npos) continue;
        driver = BaseName(bound);
        break;
    }
    std::string what = driver.empty() ? "no driver" : "driver " + driver;
    // A USB adapter: the USB device is a few levels up from its tty.
    for (int up = 0; up < 6 && dir.size() > sysfsRoot.size(); ++up, dir = dir.substr(0, dir.rfind('/'))) {
        if (!Exists(dir + "/idVendor")) continue;
        what += ", USB " + FirstLine(dir + "/idVendor") + ":" + FirstLine(dir + "/idProduct");
        const std::string product = FirstLine(dir + "/product");
        if (!product.empty()) what += " " + product;
        break;
    }
    return what;
}

std::vector<PortEntry> ListPorts(const std::string& sysfsRoot) {
    constexpr int kPorts = posix_serial::kMaxComNumber;
    int modes[kPorts] = {};
    int count = 0;
    ComDetectPorts(count, modes, kPorts);
    std::vector<PortEntry> ports;
    for (int i = 0; i < kPorts; ++i) {
        if (modes[i] == 0) continue;
        PortEntry e;
        e.com = i + 1;
        char path[PATH_MAX];
        const std::string name = "\\\\.\\COM" + std::to_string(e.com);
        if (posix_serial::DevicePathFor(name.c_str(), path, sizeof path) != posix_serial::NameResult::Mapped)
            continue;
        e.node = path;
        e.what = DescribeDevice(sysfsRoot, e.node);
        e.state = modes[i] == 1 ? "free" : WhyNotAvailable(e.node);
        ports.push_back(e);
    }
    return ports;
}

void PrintPorts(std::ostream& out, const std::vector<PortEntry>& ports) {
    if (ports.empty()) {
        out << "No port of COM 1-128 exists (/dev/ttyS0-31, ttyUSB0-31, ttyACM0-31, ttyAMA0-31).\n";
        return;
    }
    size_t nodeWidth = 6, whatWidth = 4;
    for (const auto& p : ports) {
        nodeWidth = std::max(nodeWidth, p.node.size());
        whatWidth = std::max(whatWidth, p.what.size());
    }
    auto row = [&](const std::string& com, const std::string& node, const std::string& what,
                   const std::string& state) {
        std::string line = com + std::string(6 - std::min<size_t>(6, com.size()), ' ') + node +
                           std::string(nodeWidth + 2 - node.size(), ' ') + what +
                           std::string(whatWidth + 2 - what.size(), ' ') + state;
        out << line << '\n';
    };
    row("COM", "device", "what", "state");
    for (const auto& p : ports) row(std::to_string(p.com), p.node, p.what, p.state);
}

}  // namespace portlist
