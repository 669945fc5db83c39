// SPDX-License-Identifier: MIT
#include "port_report.h"

#include "device_names.h"
#include "holders.h"
#include "lock_file.h"
#include "sysfs_tty.h"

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
#include <sys/sysmacros.h>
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

// The program's name, whole: /proc/PID/comm is cut at 15 characters.
std::string ProgramName(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    // A path's last part; a name a program gave itself ("sshd: x@pts/0") stays whole.
    if (!argv0.empty() && argv0.find(' ') == std::string::npos) return BaseName(argv0);
    if (!argv0.empty()) return argv0;
    char exe[PATH_MAX];
    const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) return BaseName(std::string(exe, static_cast<size_t>(n)));
    return FirstLine(dir + "/comm");
}

std::string ProcessName(pid_t pid) {
    const std::string name = ProgramName(pid);
    return (name.empty() ? std::string("a process") : name) + " (PID " + std::to_string(pid) + ")";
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

// Groups that distributions make for giving users serial ports. Others (tty,
// root, disk) are no advice: tty would let a user write to other users'
// terminals, and root is root.
bool GroupForUsers(const std::string& name) {
    for (const char* g : {"dialout", "uucp", "plugdev", "serial"})
        if (name == g) return true;
    return false;
}

std::string Owner(uid_t uid) {
    const passwd* p = getpwuid(uid);
    return p ? p->pw_name : std::to_string(uid);
}

std::string WhyNotPermitted(const struct stat& st) {
    const struct group* g = getgrgid(st.st_gid);
    const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
    const bool groupReadsAndWrites = (st.st_mode & 060) == 060;
    if (groupReadsAndWrites && GroupForUsers(name) && !InGroupNow(st.st_gid)) {
        if (g && ListedInGroup(*g)) return "not permitted: log in again, so that your membership of " + name + " applies";
        return "not permitted: join the group " + name + " (sudo usermod -aG " + name + " \"$USER\"), then log in again";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "not permitted: the device is " + Owner(st.st_uid) + ":" + name + ", mode " + mode +
           ", and no group for users may read and write it";
}

// The process that holds a flock or POSIX lock on the node (as picocom and
// pyserial's exclusive open take them), from /proc/locks, which every user
// may read; 0 if none, -1 for a lock /proc/locks names no process of (one of
// another PID namespace, or an open file description lock).
pid_t FileLockHolder(const struct stat& st) {
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, type, mode, access, id;
        long pid = 0;
        if (!(fields >> number >> type) || type == "->") continue;  // a waiter, not a holder
        if (!(fields >> mode >> access >> pid >> id)) continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino)
            return pid > 0 ? static_cast<pid_t>(pid) : -1;
    }
    return 0;
}

// Whether "Verbinden" could have the port, told without opening it.
std::string StateOf(const std::string& node, const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return "not a device";
    // sysfs says so (type 0): the kernel makes /dev/ttyS* for ports it never found.
    if (posix_serial::NoUartBehind(st.st_rdev)) return "no UART";
    // The layer refuses it, as Windows would refuse a port in use.
    if (posix_serial::IsKernelConsole(st.st_rdev)) return "held: the kernel's console";
    if (access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) return WhyNotPermitted(st);
    pid_t pids[4];
    const int n = posix_serial::OtherHolders(st, pids, 4);
    if (n > 0) {
        std::string who = "held by ";
        for (int i = 0; i < n && i < 4; ++i)
            who += (i ? ", " : "") + (pids[i] ? ProcessName(pids[i]) : "one of more processes than it follows");
        if (n > 4) who += " and " + std::to_string(n - 4) + " more";
        return who;
    }
    const pid_t locker = FileLockHolder(st);
    if (locker > 0) return "held by " + ProcessName(locker) + ", which locks it";
    if (locker < 0) return "held by a process it cannot name, which locks it";
    char lockPath[sizeof posix_serial::PortLock::path];  // as the layer names it
    if (posix_serial::LockPathFor(node.c_str(), lockPath, sizeof lockPath)) {
        const posix_serial::LockInfo lock = posix_serial::ReadLockAt(lockPath);
        if (lock.state == posix_serial::LockState::HeldByOther)
            return "held: " + std::string(lockPath) + " names " + ProcessName(lock.pid);
        if (lock.state == posix_serial::LockState::Unreadable)
            return "held: " + std::string(lockPath) + " names no process (remove it if nothing uses the port)";
        struct stat lst;
        if (lock.state == posix_serial::LockState::Free && lock.pid > 0 && lstat(lockPath, &lst) == 0)
            return "free; stale " + std::string(lockPath) + " of " + Owner(lst.st_uid) + " names PID " +
                   std::to_string(lock.pid) + ", which has ended";
    }
    return "free";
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
    std::vector<PortEntry> ports;
    for (int com = 1; com <= posix_serial::kMaxComNumber; ++com) {
        PortEntry e;
        e.com = com;
        char path[PATH_MAX];
        const std::string name = "\\\\.\\COM" + std::to_string(com);
        if (posix_serial::DevicePathFor(name.c_str(), path, sizeof path) != posix_serial::NameResult::Mapped)
            continue;
        struct stat st;
        if (stat(path, &st) != 0) continue;
        e.node = path;
        e.what = DescribeDevice(sysfsRoot, e.node);
        e.state = StateOf(e.node, st);
        ports.push_back(e);
    }
    return ports;
}

std::string StateOfNode(const std::string& node) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0) return "absent";
    return StateOf(node, st);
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
