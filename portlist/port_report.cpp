// SPDX-License-Identifier: MIT
#include "port_report.h"

#include "device_names.h"
#include "holders.h"
#include "lock_file.h"
#include "network_config.h"
#include "port_resolver.h"
#include "safe_text.h"
#include "sysfs_tty.h"
#include "taken_uarts.h"
#include "trace.h"
#include "tty_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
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

// The head of a file, at most `max` bytes: a stand-in sysfs or /proc file
// may be of any size.
std::string Head(const std::string& path, size_t max) {
    std::string text(max, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    size_t have = 0;
    for (ssize_t got; have < max && (got = read(fd, &text[have], max - have)) > 0;) have += static_cast<size_t>(got);
    close(fd);
    text.resize(have);
    return text;
}

std::string_view FirstLineOf(std::string_view text) { return text.substr(0, text.find('\n')); }

constexpr size_t kAttrMax = 4096;  // a sysfs attribute is one page at most

std::string Resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

std::string BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ProcessName(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX];
    const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe);
    // A 4 KB argv[0] is read whole, with room for the rest of the line.
    const std::string name = ProgramNameFrom(Head(dir + "/cmdline", 2 * kAttrMax),
                                             std::string_view(exe, n > 0 ? static_cast<size_t>(n) : 0),
                                             Head(dir + "/comm", 64));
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

// Names from the user database: a directory service may hold anything.
std::string Owner(uid_t uid) {
    const passwd* p = getpwuid(uid);
    return p ? text::SafeText(p->pw_name) : std::to_string(uid);
}

std::string WhyNotPermitted(const struct stat& st) {
    const struct group* g = getgrgid(st.st_gid);
    const std::string name = g ? text::SafeText(g->gr_name) : std::to_string(st.st_gid);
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

// What the list sees of a node: the layer's observation, and what it names.
struct Seen {
    serial::tty::NodeObservation layer;
    pid_t pids[4] = {};                    // the first holders; 0 for one it cannot name
    char lockPath[sizeof serial::tty::PortLock::path] = {};  // as the layer names it; empty for none
    char what[256] = {};                   // for a tty that is no port: what it is, as the kernel's list says
    serial::tty::LockInfo lock;
};

// Everything, without opening the node: opening a serial port raises DTR
// and RTS, which resets many boards.
Seen Observe(const std::string& node, const struct stat& st) {
    Seen seen;
    serial::tty::NodeObservation& o = seen.layer;
    o.characterDevice = S_ISCHR(st.st_mode);
    if (!o.characterDevice) return seen;
    o.noUart = serial::tty::NoUartBehind(st.st_rdev);
    o.kind = serial::tty::KindOfNode(st.st_rdev, seen.what, sizeof seen.what);
    o.console = serial::tty::IsKernelConsole(st.st_rdev);
    o.pty = serial::tty::IsPtySlave(st.st_rdev);
    o.permitted = !(access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM));
    o.holders = serial::tty::OtherHolders(st, seen.pids, 4);
    o.fileLockHolder = FileLockHolder(st);
    if (serial::tty::LockPathFor(node.c_str(), seen.lockPath, sizeof seen.lockPath)) {
        seen.lock = serial::tty::ReadLockAt(seen.lockPath);
        o.lockFile = seen.lock.state;
    } else {
        seen.lockPath[0] = '\0';
    }
    return seen;
}

// The list's words for a state; empty for those only a failed open tells.
std::string Render(serial::posix::PortState state, const Seen& seen, const struct stat& st) {
    using serial::posix::PortState;
    const std::string shownPath = text::SafeText(seen.lockPath);
    switch (state) {
        case PortState::NotADevice: return "not a device";
        case PortState::NoUart: return "no UART";
        case PortState::NotASerialDevice:
            return "not a serial device: no tty driver has the character device " + std::to_string(major(st.st_rdev)) +
                   ":" + std::to_string(minor(st.st_rdev));
        case PortState::NotAPort: return "not a serial device: " + text::SafeText(seen.what);
        case PortState::Console: return "held: the kernel's console";
        case PortState::NotPermitted: return WhyNotPermitted(st);
        case PortState::HeldByProcesses: {
            const int n = seen.layer.holders;
            std::string who = "held by ";
            for (int i = 0; i < n && i < 4; ++i)
                who += (i ? ", " : "") + (seen.pids[i] ? ProcessName(seen.pids[i]) : "one of more processes than it follows");
            if (n > 4) who += " and " + std::to_string(n - 4) + " more";
            return who;
        }
        case PortState::HeldByFileLock:
            return seen.layer.fileLockHolder > 0 ? "held by " + ProcessName(seen.layer.fileLockHolder) + ", which locks it"
                                                 : "held by a process it cannot name, which locks it";
        case PortState::HeldByLockFile:
            return seen.lock.state == serial::tty::LockState::HeldByOther
                       ? "held: " + shownPath + " names " + ProcessName(seen.lock.pid)
                       : "held: " + shownPath + " names no process (remove it if nothing uses the port)";
        case PortState::Free: {
            struct stat lst;
            if (seen.lockPath[0] && seen.lock.state == serial::tty::LockState::Free && seen.lock.pid > 0 &&
                lstat(seen.lockPath, &lst) == 0)
                return "free; stale " + shownPath + " of " + Owner(lst.st_uid) + " names PID " +
                       std::to_string(seen.lock.pid) + ", which has ended";
            return "free";
        }
        case PortState::Absent: return "absent";
        default: return "";
    }
}

// Whether "Verbinden" could have the port, told without opening it.
NodeState StateOf(const std::string& node, const struct stat& st, const serial::tty::FailedOpen& open) {
    Seen seen = Observe(node, st);
    seen.layer.open = open;
    const serial::posix::PortState state = serial::tty::StateOf(seen.layer);
    return {state, Render(state, seen, st)};
}

// The links /dev/serial0 and /dev/serial1 (in the layer's /dev) that lead
// to the node `port` was stat'ed from: Raspberry Pi OS links the board's
// primary UART (the pin header's on most models) as serial0 and the other as
// serial1, whichever of ttyS0 and ttyAMA0 each is.
std::string SerialAliasesOf(const struct stat& port) {
    if (!S_ISCHR(port.st_mode)) return "";
    std::string aliases;
    for (const char* name : {"serial0", "serial1"}) {
        const std::string path = std::string(serial::tty::DeviceNodeRoot()) + "/" + name;
        struct stat link, target;
        // The very node, as udev links it: not a node or hard link of that
        // name, nor a link to another device. The link's text is never shown.
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || stat(path.c_str(), &target) != 0 ||
            target.st_dev != port.st_dev || target.st_ino != port.st_ino)
            continue;
        aliases += (aliases.empty() ? "" : ", ") + text::SafeText(path);
    }
    return aliases;
}

std::string DriverWhat(const TakenUart& t) { return t.driver.empty() ? "no driver" : "driver " + t.driver; }

// What the list found of a port, in the serial layer's trace: it opens
// none, so this line is all the trace has of it. Both texts are safe already.
void TraceLook(const char* kind, const PortEntry& e) {
    if (!serial::posix::Tracing()) return;
    serial::posix::TraceLine(kind, "look", e.com).Text(": ").Text(e.node).Text(" -> ").Text(e.state);
}

}  // namespace

std::string ProgramNameFrom(std::string_view cmdline, std::string_view exeLink, std::string_view comm) {
    const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
    // A path's last part; a name a program gave itself ("sshd: x@pts/0") stays whole.
    if (!argv0.empty() && argv0.find(' ') == std::string_view::npos) return text::SafeText(BaseName(argv0));
    if (!argv0.empty()) return text::SafeText(argv0);
    if (!exeLink.empty()) return text::SafeText(BaseName(exeLink));
    return text::SafeText(FirstLineOf(comm));
}

std::string UsbWhat(std::string_view idVendor, std::string_view idProduct, std::string_view product) {
    std::string what = "USB " + text::SafeText(FirstLineOf(idVendor)) + ":" + text::SafeText(FirstLineOf(idProduct));
    const std::string_view name = FirstLineOf(product);
    if (!name.empty()) what += " " + text::SafeText(name);
    return what;
}

std::string DescribeDevice(const std::string& sysfsRoot, const std::string& node) {
    const std::string target = Resolved(node);
    if (target.rfind("/dev/pts/", 0) == 0) return "pseudo-terminal " + text::SafeText(target);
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
    std::string what = driver.empty() ? "no driver" : "driver " + text::SafeText(driver);
    // A USB adapter: the USB device is a few levels up from its tty.
    for (int up = 0; up < 6 && dir.size() > sysfsRoot.size(); ++up, dir = dir.substr(0, dir.rfind('/'))) {
        if (!Exists(dir + "/idVendor")) continue;
        what += ", " + UsbWhat(Head(dir + "/idVendor", kAttrMax), Head(dir + "/idProduct", kAttrMax),
                               Head(dir + "/product", kAttrMax));
        break;
    }
    return what;
}

std::vector<PortEntry> ListPorts(const std::string& sysfsRoot) {
    std::vector<PortEntry> ports;
    const std::vector<TakenUart> taken = TakenUarts(sysfsRoot);
    for (int com = 1; com <= serial::tty::kMaxComNumber; ++com) {
        PortEntry e;
        e.com = com;
        if (const serial::posix::NetworkPortRef network = serial::posix::NetworkPortOf(com)) {
            // Only looked at: a connection would open the server's device and raise DTR.
            e.node = text::SafeText(network->url);
            e.what = "network port, " + serial::net::ModeName(*network) +
                     (network->mode == serial::net::Mode::RawTcp ? " (line settings are the server's)" : "");
            e.state = "not checked: the list does not connect to " + text::SafeText(serial::net::HostAndPort(*network));
            TraceLook("net", e);
            ports.push_back(e);
            continue;
        }
        char path[PATH_MAX];
        const std::string name = "\\\\.\\COM" + std::to_string(com);
        if (serial::tty::DevicePathFor(name.c_str(), path, sizeof path) != serial::tty::NameResult::Mapped)
            continue;
        struct stat st;
        if (stat(path, &st) != 0) {
            // No node, but the board's UART that would be it is another driver's.
            for (const TakenUart& t : taken) {
                if (t.com != com) continue;
                e.node = text::SafeText(path);
                e.what = DriverWhat(t);
                e.state = t.text;
                ports.push_back(e);
            }
            continue;
        }
        e.node = text::SafeText(path);
        e.what = DescribeDevice(sysfsRoot, path);
        e.state = StateOf(path, st, {}).text;
        e.alias = SerialAliasesOf(st);
        TraceLook("tty", e);
        ports.push_back(e);
    }
    // A taken UART whose COM number cannot be told still has a line, at the end.
    for (const TakenUart& t : taken) {
        if (t.com != 0) continue;
        PortEntry e;
        e.what = DriverWhat(t);
        e.state = t.text;
        ports.push_back(e);
    }
    return ports;
}

NodeState NodeStateOf(const std::string& node, const serial::tty::FailedOpen& open) {
    struct stat st;
    if (stat(node.c_str(), &st) != 0) {
        serial::tty::NodeObservation seen;
        seen.present = false;
        seen.open = open;
        // The COM number whose node it is, told by the table as the open tells it.
        for (const TakenUart& t : TakenUarts(serial::tty::SysfsRoot())) {
            char path[PATH_MAX];
            const std::string name = "\\\\.\\COM" + std::to_string(t.com);
            if (t.com == 0 ||
                serial::tty::DevicePathFor(name.c_str(), path, sizeof path) != serial::tty::NameResult::Mapped ||
                node != path)
                continue;
            seen.takenByDriver = true;
            return {serial::tty::StateOf(seen), t.text};
        }
        return {serial::tty::StateOf(seen), "absent"};
    }
    return StateOf(node, st, open);
}

std::string StateOfNode(const std::string& node) { return NodeStateOf(node).text; }

std::string KernelNameOf(const std::string& node) {
    struct stat st;
    std::string dir;
    if (stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        dir = Resolved(std::string(serial::tty::SysfsRoot()) + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev)));
    return text::SafeText(BaseName(dir.empty() ? node : dir));
}

void PrintNetworkProblems(std::ostream& out) { serial::posix::PrintNetworkProblems(out); }

void PrintPorts(std::ostream& out, const std::vector<PortEntry>& ports) {
    if (ports.empty()) {
        out << "No port of COM 1-128 exists (/dev/ttyS0-31, ttyUSB0-31, ttyACM0-31, ttyAMA0-31).\n";
        return;
    }
    // The node and, after it, the names serial0 and serial1 give it.
    auto device = [](const PortEntry& p) {
        if (p.node.empty()) return std::string("-");
        return p.alias.empty() ? p.node : p.node + " (" + p.alias + ")";
    };
    size_t nodeWidth = 6, whatWidth = 4;
    for (const auto& p : ports) {
        nodeWidth = std::max(nodeWidth, text::ShownWidth(device(p)));
        whatWidth = std::max(whatWidth, text::ShownWidth(p.what));
    }
    auto row = [&](const std::string& com, const std::string& node, const std::string& what,
                   const std::string& state) {
        std::string line = com + std::string(6 - std::min<size_t>(6, com.size()), ' ') + node +
                           std::string(nodeWidth + 2 - text::ShownWidth(node), ' ') + what +
                           std::string(whatWidth + 2 - text::ShownWidth(what), ' ') + state;
        out << line << '\n';
    };
    row("COM", "device", "what", "state");
    for (const auto& p : ports) row(p.com ? std::to_string(p.com) : "-", device(p), p.what, p.state);
}

}  // namespace portlist
