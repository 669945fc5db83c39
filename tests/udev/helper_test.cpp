// SPDX-License-Identifier: MIT
// The helper that udev runs, on a tree of the test's own (ROOT/sys, ROOT/dev,
// ROOT/var/lib): what it prints, what it records and how, with hostile
// device strings, a damaged or planted record, and udev's workers at once.
// The test plays udev's part: it makes the link the rule would make.
#include "com_numbers.h"
#include "started_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <csignal>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A missing file reads as an empty string, the same as an empty one, so tests that care about
// absence ask access() instead.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// In a forked child: the helper on DEVPATH under ROOT, after WORDS (strace
// and its options, where a test wants them). Never returns; 127 when the
// helper could not be started.
[[noreturn]] void ExecHelper(const std::string& root, const std::string& devpath,
                             std::vector<std::string> words = {}) {
    for (const std::string& w : StartedCommand(TOLVO_COM_NUMBER_COMMAND)) words.push_back(w);
    for (const std::string& arg : {std::string("--root"), root, devpath}) words.push_back(arg);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tolvo-helper-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        root = dir;
        for (const char* d : {"/sys/class/tty", "/dev", "/var/lib"}) Mkdirs(root + d);
        stateDir = root + comnumbers::kStateDir;
        state = stateDir + "/" + comnumbers::kStateName;
        // As the package installs it, whatever the umask of the user running
        // the tests (Debian 13 logs users in with 0002: group-writable).
        Mkdirs(stateDir);
        ASSERT_EQ(0, chmod(stateDir.c_str(), 0755));
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    void Mkdirs(const std::string& path) {
        // An existing directory is no error for mkdir -p, so callers may repeat paths. A failure
        // here ends only this function, and the caller goes on with the test marked as failed.
        ASSERT_EQ(0, std::system(("mkdir -p '" + path + "'").c_str()));
    }
    void Write(const std::string& path, const std::string& text) {
        // The temporary stream is flushed and closed at the end of the statement, so a helper
        // started next reads the whole text.
        std::ofstream(path, std::ios::binary) << text;
    }

    // An FTDI adapter on port `port` of the xHCI controller's root hub `bus`
    // (usb1 its high-speed one, usb2 its SuperSpeed one), as ttyUSB`n`;
    // returns the tty's devpath as udev gives it.
    std::string Adapter(int n, const std::string& port, const std::string* serial, int bus = 1) {
        const std::string b = std::to_string(bus);
        const std::string dev = "/devices/pci0000:00/0000:00:04.0/usb" + b + "/" + b + "-" + port;
        const std::string tty = "ttyUSB" + std::to_string(n);
        const std::string devpath = dev + "/" + b + "-" + port + ":1.0/" + tty + "/tty/" + tty;
        Mkdirs(root + "/sys" + devpath);
        Write(root + "/sys" + dev + "/idVendor", "0403\n");
        Write(root + "/sys" + dev + "/idProduct", "6001\n");
        Write(root + "/sys" + dev + "/devpath", port + "\n");
        if (serial) Write(root + "/sys" + dev + "/serial", *serial + "\n");
        Write(root + "/sys" + dev + "/" + b + "-" + port + ":1.0/bInterfaceNumber", "00\n");
        EXPECT_EQ(0, symlink(("../../" + devpath.substr(1)).c_str(), (root + "/sys/class/tty/" + tty).c_str()));
        Write(root + "/dev/" + tty, "");
        return devpath;
    }
    std::string Adapter(int n, const std::string& port, const std::string& serial, int bus = 1) {
        return Adapter(n, port, &serial, bus);
    }

    // A multi-port adapter (as mos7840 or mxuport make it): `ports` ttys, the
    // first `firstTty`, all on the one interface of the device on hub port
    // `port`, their port_number given or not; the ports' devpaths by port_number.
    std::vector<std::string> MultiPort(int firstTty, int ports, const std::string& port, const std::string* serial,
                                       bool portNumbers, const std::vector<int>& order = {}) {
        const std::string dev = "/devices/pci0000:00/0000:00:04.0/usb1/1-" + port;
        const std::string iface = dev + "/1-" + port + ":1.0";
        Mkdirs(root + "/sys" + iface);
        Write(root + "/sys" + dev + "/idVendor", "0710\n");
        Write(root + "/sys" + dev + "/idProduct", "7840\n");
        Write(root + "/sys" + dev + "/devpath", port + "\n");
        if (serial) Write(root + "/sys" + dev + "/serial", *serial + "\n");
        Write(root + "/sys" + iface + "/bInterfaceNumber", "00\n");
        std::vector<std::string> devpaths(static_cast<std::size_t>(ports));
        for (int i = 0; i < ports; ++i) {
            // the kernel's numbers in the order the driver registered its ports
            const int place = order.empty() ? i : order[static_cast<std::size_t>(i)];
            const std::string tty = "ttyUSB" + std::to_string(firstTty + i);
            const std::string devpath = iface + "/" + tty + "/tty/" + tty;
            Mkdirs(root + "/sys" + devpath);
            if (portNumbers) Write(root + "/sys" + iface + "/" + tty + "/port_number", std::to_string(place) + "\n");
            EXPECT_EQ(0, symlink(("../../" + devpath.substr(1)).c_str(), (root + "/sys/class/tty/" + tty).c_str()));
            Write(root + "/dev/" + tty, "");
            devpaths[static_cast<std::size_t>(place)] = devpath;
        }
        return devpaths;
    }
    void Unplug(const std::string& devpath) {
        HalfUnplug(devpath);
        const std::string device = devpath.substr(0, devpath.rfind('/', devpath.find(":1.0/")));
        std::system(("rm -rf '" + root + "/sys" + device + "'").c_str());
    }
    // The kernel's first steps of an unplug: the tty and its links gone, the
    // USB device and its attributes still there.
    void HalfUnplug(const std::string& devpath) {
        const std::string tty = devpath.substr(devpath.rfind('/') + 1);
        unlink((root + "/sys/class/tty/" + tty).c_str());
        unlink((root + "/dev/" + tty).c_str());
        std::system(("rm -rf '" + root + "/sys" + devpath.substr(0, devpath.find("/" + tty + "/")) + "/" + tty + "'").c_str());
        const std::string linkDir = root + comnumbers::kLinkDir;
        for (int com = 33; com < 97; ++com) {
            char to[256];
            const std::string link = linkDir + "/COM" + std::to_string(com);
            const ssize_t n = readlink(link.c_str(), to, sizeof to - 1);
            if (n > 0 && std::string(to, static_cast<std::size_t>(n)) == "../../" + tty) unlink(link.c_str());
        }
    }
    // Every device off the bus, links with them (udev removes them).
    void UnplugAll() {
        std::system(("rm -rf '" + root + "/sys/devices' '" + root + "/sys/class/tty' '" + root + "/dev' '" + root +
                     comnumbers::kLinkDir + "'").c_str());
        Mkdirs(root + "/sys/class/tty");
        Mkdirs(root + "/dev");
    }

    struct Result {
        // As waitpid gives it, not decoded: 0 means a normal exit with code 0, and anything else a
        // failure or a signal.
        int status;
        std::string out, err;
    };
    pid_t Start(const std::string& devpath, int slot, void (*inChild)() = nullptr) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (inChild) inChild();
            const std::string o = root + "/out" + std::to_string(slot), e = root + "/err" + std::to_string(slot);
            dup2(open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            ExecHelper(root, devpath);
        }
        return pid;
    }
    Result Finish(pid_t pid, int slot) {
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        return {status, Slurp(root + "/out" + std::to_string(slot)), Slurp(root + "/err" + std::to_string(slot))};
    }
    // One run, and udev's link from what it printed.
    Result Run(const std::string& devpath, void (*inChild)() = nullptr) {
        return Link(devpath, Finish(Start(devpath, 0, inChild), 0));
    }
    // One run under strace with `options` (its -e lists), and udev's link.
    Result Traced(const std::string& devpath, const std::vector<std::string>& options) {
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(open((root + "/out0").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open((root + "/err0").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            // LeakSanitizer cannot work under ptrace: in the sanitizer build it
            // would end the traced helper with a fatal error of its own.
            const char* asan = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0").c_str(), 1);
            std::vector<std::string> words = {"/usr/bin/strace", "-qq", "-f", "-o", "/dev/null"};
            words.insert(words.end(), options.begin(), options.end());
            ExecHelper(root, devpath, std::move(words));
        }
        return Link(devpath, Finish(pid, 0));
    }
    Result Link(const std::string& devpath, Result r) {
        const std::string prefix = "TOLVO_COM=";
        if (r.out.compare(0, prefix.size(), prefix) == 0) {
            Mkdirs(root + comnumbers::kLinkDir);
            const std::string link = root + comnumbers::kLinkDir + "/COM" + r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
            unlink(link.c_str());
            const std::string tty = devpath.substr(devpath.rfind('/') + 1);
            EXPECT_EQ(0, symlink(("../../" + tty).c_str(), link.c_str()));
        }
        return r;
    }

    std::string root, stateDir, state;
};

TEST_F(Helper, NumbersAdaptersAndRecordsThem) {
    const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
    const std::string c = Adapter(2, "3", nullptr);
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out);
    EXPECT_EQ("TOLVO_COM=34\n", Run(b).out);
    EXPECT_EQ("TOLVO_COM=35\n", Run(c).out);
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out) << "a change event: the same number";
    struct stat st;
    ASSERT_EQ(0, stat(state.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777) << "every user's port list reads it";
    const comnumbers::State s = comnumbers::ParseState(Slurp(state));
    ASSERT_FALSE(s.damaged);
    ASSERT_EQ(3u, s.records.size());
    EXPECT_EQ("RIG-A", s.records[0].adapter.serial);
    // Built from the controller's path, the device's devpath file and the interface; the bus
    // directory usb1 is not part of it.
    EXPECT_EQ("pci0000:00/0000:00:04.0/1:1.0", s.records[0].adapter.port);
    // The third adapter has no serial number, so its port is what identifies it.
    EXPECT_EQ(comnumbers::Key::Port, s.records[2].key);
    EXPECT_NE(0, access((stateDir + "/com-numbers.new").c_str(), F_OK)) << "no temporary left behind";
}

TEST_F(Helper, IgnoresWhatIsNoUsbAdapter) {
    Mkdirs(root + "/sys/devices/platform/serial8250/tty/ttyS1");
    // The other devpaths are refused for other reasons: a ".." or "." component, no leading slash,
    // or a virtual device that merely has a ttyUSB name. None is an error: the helper exits with 0
    // and prints nothing.
    for (const char* devpath : {"/devices/platform/serial8250/tty/ttyS1", "/devices/../../etc/ttyUSB0",
                                "/devices/x/./ttyUSB0", "relative/ttyUSB0", "/devices/virtual/tty/ttyUSB7"}) {
        const Result r = Run(devpath);
        EXPECT_EQ(0, r.status) << devpath;
        EXPECT_EQ("", r.out) << devpath;
    }
    EXPECT_NE(0, access(state.c_str(), F_OK)) << "nothing recorded";
}

TEST_F(Helper, HostileSerialNumbersReachNoPath) {
    // Has a newline and a TOLVO_COM=99 of its own, which would confuse udev if the text reached
    // stdout, and a literal \x2f, which must come back as those four characters and not as a
    // slash.
    const std::string hostile = "../../../../etc/tolvo-owned\n\x1b]0;title\a\x1b[2J TOLVO_COM=99 \\x2f";
    const std::string a = Adapter(0, "1", hostile);
    const std::string b = Adapter(1, "2", std::string(600, 'L'));  // longer than any USB string
    const Result ra = Run(a), rb = Run(b);
    EXPECT_EQ("TOLVO_COM=33\n", ra.out) << "one line of digits, whatever the device says";
    EXPECT_EQ("TOLVO_COM=34\n", rb.out);
    for (const std::string& text : {Slurp(state), ra.err, rb.err})
        for (unsigned char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << int(c) << " in " << text;
    EXPECT_NE(0, access((root + "/etc").c_str(), F_OK));
    EXPECT_NE(0, access("/etc/tolvo-owned", F_OK));
    const comnumbers::State s = comnumbers::ParseState(Slurp(state));
    ASSERT_EQ(2u, s.records.size());
    // Only the newline that ends the sysfs file is taken off; the one inside the serial number
    // survives the record.
    EXPECT_EQ(hostile, s.records[0].adapter.serial) << "kept whole, escaped";
    EXPECT_EQ(comnumbers::Key::Port, s.records[1].key) << "an over-long serial number is no identity";
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out);
}

TEST_F(Helper, ADamagedRecordIsToldAndKept) {
    const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
    ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
    const std::string garbage = std::string("\x7f" "ELF\0\0\x01garbage\n", 13) + "33 ttyUSB serial\n";
    Write(state, garbage);
    const Result r = Run(b);
    EXPECT_EQ("TOLVO_COM=34\n", r.out) << "numbered afresh, but not with the number A's link holds";
    EXPECT_NE(std::string::npos, r.err.find("damaged")) << r.err;
    EXPECT_EQ(garbage, Slurp(state + ".damaged.1"));
    EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out) << "A's next event records its number again";
    EXPECT_EQ(2u, comnumbers::ParseState(Slurp(state)).records.size());
}

TEST_F(Helper, APlantedRecordIsNotFollowed) {
    const std::string a = Adapter(0, "1", std::string("RIG-A"));
    const std::string target = root + "/elsewhere";
    Write(target, "untouched\n");
    Mkdirs(stateDir);
    ASSERT_EQ(0, symlink(target.c_str(), state.c_str()));
    Result r = Run(a);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out) << "no number without a record";
    EXPECT_NE(std::string::npos, r.err.find("no COM number")) << r.err;
    EXPECT_EQ("untouched\n", Slurp(target));
    unlink(state.c_str());
    // A socket in its place: told as what it is, not as the open's error.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(state.size(), sizeof addr.sun_path);
    std::copy(state.begin(), state.end(), addr.sun_path);
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    r = Run(a);
    close(sock);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("not a regular file (a socket)")) << r.err;
    unlink(state.c_str());
    chmod(stateDir.c_str(), 0777);
    r = Run(a);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("not root's alone")) << r.err;
}

// Missing, the directory is most likely a /var not mounted yet at boot: a
// record made below it would be hidden by the mount.
TEST_F(Helper, GivesNoNumberWithoutTheRecordsDirectory) {
    const std::string a = Adapter(0, "1", std::string("RIG-A"));
    // rmdir takes only an empty directory; Adapter() writes nothing there, so this works before
    // the first run.
    ASSERT_EQ(0, rmdir(stateDir.c_str()));
    const Result r = Run(a);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("is missing (is /var mounted yet?)")) << r.err;
    EXPECT_NE(0, access(stateDir.c_str(), F_OK)) << "not made";
}

// udev's workers at once, in whatever order they come to the record: new
// adapters are numbered in the kernel's order of their ttys.
TEST_F(Helper, UdevsWorkersAtOnceGetDistinctNumbersInTheKernelsOrder) {
    constexpr int kAdapters = 12;
    std::vector<std::string> devpaths;
    for (int i = 0; i < kAdapters; ++i) devpaths.push_back(Adapter(i, std::to_string(kAdapters - i), "SN" + std::to_string(i)));
    std::vector<pid_t> pids;
    for (int i = kAdapters - 1; i >= 0; --i) pids.push_back(Start(devpaths[i], i));
    for (int i = 0; i < kAdapters; ++i)
        EXPECT_EQ("TOLVO_COM=" + std::to_string(33 + i) + "\n", Finish(pids[kAdapters - 1 - i], i).out) << "ttyUSB" << i;
    EXPECT_EQ(static_cast<std::size_t>(kAdapters), comnumbers::ParseState(Slurp(state)).records.size());
}

TEST_F(Helper, TwoNewAdaptersInUdevsOrderGetTheKernelsOrder) {
    const std::string a = Adapter(0, "2", std::string("RIGA0001")), b = Adapter(1, "1", std::string("RIGB0002"));
    EXPECT_EQ("TOLVO_COM=34\n", Run(b).out) << "ttyUSB1's event first";
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out);
}

// Ports of one interface (mos7840, mxuport, io_edgeport): one number each,
// started at once, kept across a replug under other tty numbers, and the
// record reads back whole.
TEST_F(Helper, EveryPortOfAMultiPortAdapterHasItsNumber) {
    const std::string serial = "MOXA-01";
    struct Case {
        const char* name;
        int ports;
        const std::string* serial;
        bool portNumbers;
    } cases[] = {{"4 ports, a serial number, port_number", 4, &serial, true},
                 {"8 ports, no serial number, port_number", 8, nullptr, true},
                 {"4 ports, no serial number, no port_number", 4, nullptr, false},
                 {"8 ports, a serial number, no port_number", 8, &serial, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // registered in another order than their port numbers where the driver gives them
        std::vector<int> order;
        for (int i = 0; i < c.ports; ++i) order.push_back(c.portNumbers ? (i * 3) % c.ports : i);
        if (c.portNumbers && c.ports == 4) order = {2, 0, 3, 1};
        std::vector<std::string> ports = MultiPort(0, c.ports, "1", c.serial, c.portNumbers, order);
        std::vector<pid_t> pids;
        for (int i = c.ports - 1; i >= 0; --i) pids.push_back(Start(ports[static_cast<std::size_t>(i)], i));
        std::map<int, int> comOf;  // port_number -> COM
        std::set<int> coms;
        for (int i = c.ports - 1; i >= 0; --i) {
            const Result r = Link(ports[static_cast<std::size_t>(i)], Finish(pids[static_cast<std::size_t>(c.ports - 1 - i)], i));
            ASSERT_EQ(0u, r.out.find("TOLVO_COM=")) << r.out << r.err;
            comOf[i] = std::stoi(r.out.substr(10));
            coms.insert(comOf[i]);
        }
        EXPECT_EQ(static_cast<std::size_t>(c.ports), coms.size()) << "a number per port";
        EXPECT_EQ(33, *coms.begin());
        EXPECT_EQ(32 + c.ports, *coms.rbegin());
        // in the kernel's order: the first tty the lowest number
        EXPECT_EQ(33, comOf[order[0]]) << "ttyUSB0's port";
        comnumbers::State s = comnumbers::ParseState(Slurp(state));
        EXPECT_FALSE(s.damaged) << (s.problems.empty() ? "" : s.problems.front());
        EXPECT_EQ(static_cast<std::size_t>(c.ports), s.records.size());
        EXPECT_NE(0, access((state + ".damaged.1").c_str(), F_OK));
        // replugged on another port, behind another adapter's ttys; one port at a time
        UnplugAll();
        Adapter(0, "9", std::string("OTHER"));
        ports = MultiPort(1, c.ports, "3", c.serial, c.portNumbers, order);
        for (int place = 0; place < c.ports; ++place) {
            const Result r = Run(ports[static_cast<std::size_t>(place)]);
            if (c.serial)
                EXPECT_EQ("TOLVO_COM=" + std::to_string(comOf[place]) + "\n", r.out) << "port " << place << " by serial number";
            else
                EXPECT_EQ(0u, r.out.find("TOLVO_COM=")) << "port " << place;
        }
        s = comnumbers::ParseState(Slurp(state));
        EXPECT_FALSE(s.damaged) << (s.problems.empty() ? "" : s.problems.front());
        // and back on the first port: the numbers of then, by serial number or by port
        UnplugAll();
        ports = MultiPort(4, c.ports, "1", c.serial, c.portNumbers, order);
        for (int place = c.ports - 1; place >= 0; --place)
            EXPECT_EQ("TOLVO_COM=" + std::to_string(comOf[place]) + "\n", Run(ports[static_cast<std::size_t>(place)]).out)
                << "port " << place;
        s = comnumbers::ParseState(Slurp(state));
        EXPECT_FALSE(s.damaged) << (s.problems.empty() ? "" : s.problems.front());
    }
}

// The kernel may hand over a tty whose USB device sits right below the root
// of sysfs; reading it must not end the helper, nor every later run (each
// one looks at all present adapters).
TEST_F(Helper, AShortDevpathIsNoAdapterAndStopsNoRun) {
    const std::string shortPath = "/devices/usb1/1-1/1-1:1.0/ttyUSB1/tty/ttyUSB1";
    Mkdirs(root + "/sys" + shortPath);
    Write(root + "/sys/devices/usb1/1-1/idVendor", "0403\n");
    Write(root + "/sys/devices/usb1/1-1/idProduct", "6001\n");
    Write(root + "/sys/devices/usb1/1-1/devpath", "1\n");
    Write(root + "/sys/devices/usb1/1-1/1-1:1.0/bInterfaceNumber", "00\n");
    ASSERT_EQ(0, symlink(("../../" + shortPath.substr(1)).c_str(), (root + "/sys/class/tty/ttyUSB1").c_str()));
    const std::string a = Adapter(0, "1", std::string("RIG-A"));
    Result r = Run(shortPath);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_EQ("", r.out);
    r = Run(a);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_EQ("TOLVO_COM=33\n", r.out) << r.err;
}

// Whoever starts the helper may block SIGALRM: the wait for the lock ends all the same.
TEST_F(Helper, TheLockWaitEndsWithSignalsBlocked) {
    const std::string a = Adapter(0, "1", std::string("RIG-A"));
    const int dir = open(stateDir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(0, flock(dir, LOCK_EX)) << "another writer holds the record";
    const pid_t pid = Start(a, 0, [] {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
    });
    // The helper's bound is 20 s; past four times that it is waiting for good.
    int status = -1;
    pid_t done = 0;
    for (int i = 0; i < 8000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "still waiting after 80 s";
    }
    close(dir);
    const Result r = Finish(-1, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("no COM number")) << r.err;
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out) << "with the lock free again";
}

// A record cut inside its last line (a disk that lost the file's end): what
// is left of the line is no record, and holds no number against its adapter.
TEST_F(Helper, ALastLineCutShortHoldsNoNumber) {
    const std::string a = Adapter(0, "1", nullptr), b = Adapter(1, "2", nullptr);
    ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
    ASSERT_EQ("TOLVO_COM=34\n", Run(b).out);
    const std::string whole = Slurp(state);
    const std::size_t cut = whole.find("/2:1.0");
    ASSERT_NE(std::string::npos, cut);
    Write(state, whole.substr(0, cut + 3));  // "…/2:"
    const Result r = Run(b);
    EXPECT_EQ("TOLVO_COM=34\n", r.out) << "B's own number, which its link holds";
    EXPECT_NE(std::string::npos, r.err.find("cut short")) << r.err;
    const comnumbers::State s = comnumbers::ParseState(Slurp(state));
    EXPECT_FALSE(s.damaged);
    EXPECT_EQ(2u, s.records.size());
}

// Damaged records: an empty one, one that cannot be kept aside, one met by
// a full disk. None loses what it still holds, and the log tells what happened.
TEST_F(Helper, AnEmptyRecordIsDamaged) {
    const std::string a = Adapter(0, "1", std::string("RIG-A"));
    Write(state, "");
    const Result r = Run(a);
    EXPECT_EQ("TOLVO_COM=33\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("empty")) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat((state + ".damaged.1").c_str(), &st)) << "kept aside";
    EXPECT_EQ(0, st.st_size);
    EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
}

// The link that keeps a damaged record aside fails: on a file system
// without hard links (EPERM) a copy keeps it; for want of room (a link takes
// an inode on tmpfs: ENOSPC, or a quota) the record is left as it was, as a
// failed write leaves it, never replaced without its copy.
TEST_F(Helper, ADamagedRecordThatCannotBeLinkedAsideIsCopiedOrLeft) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* error;
        bool copied;
    } cases[] = {{"EPERM", true}, {"ENOSPC", false}, {"EDQUOT", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TearDown();
        SetUp();
        const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
        ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
        const std::string damaged = Slurp(state) + "garbage\n";
        Write(state, damaged);
        const std::vector<std::string> inject = {"-e", "trace=link,linkat", "-e",
                                                 std::string("inject=link,linkat:error=") + c.error};
        Result r = Traced(b, inject);
        if (c.copied) {
            EXPECT_EQ("TOLVO_COM=34\n", r.out) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("kept as com-numbers.damaged.1 (copied")) << r.err;
            EXPECT_EQ(damaged, Slurp(state + ".damaged.1"));
            EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
            continue;
        }
        EXPECT_EQ("", r.out) << "no number that is not recorded: " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("left as it was")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("is replaced")) << r.err;
        EXPECT_EQ(damaged, Slurp(state)) << "the damaged record is where it was";
        EXPECT_NE(0, access((state + ".damaged.1").c_str(), F_OK));
        EXPECT_NE(0, access((state + ".new").c_str(), F_OK));
        r = Traced(a, inject);
        EXPECT_EQ("TOLVO_COM=33\n", r.out) << "a recorded number is still given: " << r.err;
        EXPECT_EQ(damaged, Slurp(state));
        // With room again the damaged one is kept and the record put right.
        EXPECT_EQ("TOLVO_COM=34\n", Run(b).out);
        EXPECT_EQ(damaged, Slurp(state + ".damaged.1"));
        EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
    }
}

TEST_F(Helper, AFullDiskLeavesADamagedRecordAsItWas) {
    const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
    ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
    Unplug(a);
    const std::string damaged = Slurp(state) + "34 ttyUSB garbage\n";
    Write(state, damaged);
    // No room for the new record: its writes fail as on a full disk (EFBIG
    // here, ENOSPC there); what it says goes to a pipe, which has no such limit.
    int out[2];
    ASSERT_EQ(0, pipe(out));
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit tiny = {16, 16};
        setrlimit(RLIMIT_FSIZE, &tiny);
        dup2(out[1], 1);
        dup2(out[1], 2);
        ExecHelper(root, b);
    }
    close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(std::string::npos, said.find("TOLVO_COM=")) << "no number that is not recorded: " << said;
    EXPECT_NE(std::string::npos, said.find("not recorded")) << said;
    EXPECT_EQ(damaged, Slurp(state)) << "the damaged record is where it was";
    EXPECT_NE(0, access((stateDir + "/com-numbers.new").c_str(), F_OK));
    // with room again: A's number is still A's
    EXPECT_EQ("TOLVO_COM=34\n", Run(b).out);
    EXPECT_EQ(damaged, Slurp(state + ".damaged.1"));
    const std::string a2 = Adapter(2, "3", std::string("RIG-A"));
    EXPECT_EQ("TOLVO_COM=33\n", Run(a2).out);
}

// A full range of adapters once seen: the new one gets the number of the one
// seen longest ago, and the log names that one.
TEST_F(Helper, AFullRangeTellsWhichAdapterLostItsNumber) {
    for (int i = 0; i < 32; ++i) {
        const std::string d = Adapter(0, std::to_string(i + 1), nullptr);
        ASSERT_EQ("TOLVO_COM=" + std::to_string(33 + i) + "\n", Run(d).out);
        Unplug(d);
    }
    const Result r = Run(Adapter(0, "40", nullptr));
    EXPECT_EQ("TOLVO_COM=33\n", r.out) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("taken from")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("port pci0000:00/0000:00:04.0/1:1.0")) << r.err;
    EXPECT_EQ(32u, comnumbers::ParseState(Slurp(state)).records.size());
}

// A known adapter's number is in the record already: that the record cannot
// take the news (a full or read-only /var) is no reason to give it none.
TEST_F(Helper, AKnownAdapterKeepsItsNumberWhereTheRecordCannotBeWritten) {
    struct Case {
        const char* name;
        int tty;          // the event's adapter: 0 A (on port 1), 1 B
        const char* hub;  // where A is plugged in now
    } cases[] = {{"seen before the newest", 0, "1"}, {"a serial number on another port", 0, "7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string a = Adapter(0, "1", std::string("RIG-A"));
        const std::string b = Adapter(1, "2", std::string("RIG-B"));
        ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
        ASSERT_EQ("TOLVO_COM=34\n", Run(b).out);
        if (std::string(c.hub) != "1") {
            Unplug(a);
            a = Adapter(0, c.hub, std::string("RIG-A"));
        }
        const std::string before = Slurp(state);
        // Writes fail as on a full disk (EFBIG here, ENOSPC there), past the
        // 13 bytes of the line it prints.
        const Result r = Run(a, [] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit tiny = {16, 16};
            setrlimit(RLIMIT_FSIZE, &tiny);
        });
        EXPECT_EQ("TOLVO_COM=33\n", r.out) << "A's recorded number";
        EXPECT_EQ(before, Slurp(state)) << "the record as it was";
    }
}

// usb-serial gives each port of an interface its own port_number; a tree
// whose numbers are given twice or beyond what the record holds must still
// give each port a number of its own that reads back. A port without one
// beside ports with theirs is one being added or removed: it gets none, and
// the others keep their own (never the kernel's order, which ports gone
// before them would shift).
TEST_F(Helper, PortNumbersThatCannotTellThePortsApartGiveNoNumberTwice) {
    struct Case {
        const char* name;
        std::vector<const char*> portNumbers;  // per ttyUSB0..3; nullptr: none
        std::vector<int> coms;                 // what each gets, 0 none
    } cases[] = {{"given twice", {"0", "0", "1", "1"}, {33, 34, 35, 36}},
                 {"one port with one, the others without", {"1", nullptr, nullptr, nullptr}, {33, 0, 0, 0}},
                 {"the last without", {"2", "0", "1", nullptr}, {33, 34, 35, 0}},
                 {"beyond a byte", {"300", "301", "302", "303"}, {33, 34, 35, 36}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string serial = "MOXA-02";
        const std::vector<std::string> ports = MultiPort(0, 4, "1", &serial, false);
        for (std::size_t i = 0; i < ports.size(); ++i)
            if (c.portNumbers[i]) {
                const std::string portDir = ports[i].substr(0, ports[i].rfind("/tty/"));
                Write(root + "/sys" + portDir + "/port_number", std::string(c.portNumbers[i]) + "\n");
            }
        std::vector<pid_t> pids;
        for (int i = 3; i >= 0; --i) pids.push_back(Start(ports[static_cast<std::size_t>(i)], i));
        for (int i = 3; i >= 0; --i) {
            const Result r = Finish(pids[static_cast<std::size_t>(3 - i)], i);
            const int com = c.coms[static_cast<std::size_t>(i)];
            EXPECT_EQ(com ? "TOLVO_COM=" + std::to_string(com) + "\n" : "", r.out) << "ttyUSB" << i << ": " << r.err;
        }
        const comnumbers::State s = comnumbers::ParseState(Slurp(state));
        EXPECT_FALSE(s.damaged) << (s.problems.empty() ? "" : s.problems.front());
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(c.coms.begin(), c.coms.end(), [](int com) { return com != 0; })),
                  s.records.size());
    }
}

// The kernel removes a multi-port adapter's ports one by one, from the
// first: caught in its unplug, a later port must not be told the place (and
// the number) of another, nor make the helper record the adapter twice,
// which its next run takes for damage. Numbered whole first (ports 2,0,3,1
// with port_number), then part of it gone, then each remaining tty's event.
TEST_F(Helper, AMultiPortAdapterPartWayThroughItsUnplugGetsNoOtherPortsNumber) {
    struct Case {
        const char* name;
        bool portNumbers;
        bool firstPortGone;         // ttyUSB0's port directory gone, not only its tty
        bool secondLosesItsNumber;  // ttyUSB1's port_number gone, its directory not yet
        std::vector<int> coms;      // what ttyUSB1..3 get now, 0 none
    } cases[] = {{"no port_number, the first port gone", false, true, false, {0, 0, 0}},
                 {"no port_number, the first port's tty gone, its directory not yet", false, false, false, {0, 0, 0}},
                 {"port_number, the first port gone, the second's port_number too", true, true, true, {0, 35, 36}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string serial = "MOXA-9";
        const std::vector<int> order = {2, 0, 3, 1};
        const std::vector<std::string> byPlace = MultiPort(0, 4, "1", &serial, c.portNumbers, order);
        std::vector<std::string> byTty(4);
        for (std::size_t i = 0; i < 4; ++i) byTty[i] = byPlace[static_cast<std::size_t>(order[i])];
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ("TOLVO_COM=" + std::to_string(33 + i) + "\n", Run(byTty[static_cast<std::size_t>(i)]).out);
        const std::string before = Slurp(state);
        const std::string iface = root + "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1:1.0";
        if (c.firstPortGone) {
            HalfUnplug(byTty[0]);
        } else {
            unlink((root + "/sys/class/tty/ttyUSB0").c_str());
            unlink((root + "/dev/ttyUSB0").c_str());
            std::system(("rm -rf '" + iface + "/ttyUSB0/tty'").c_str());
        }
        if (c.secondLosesItsNumber) unlink((iface + "/ttyUSB1/port_number").c_str());
        for (int i = 3; i >= 1; --i) {
            const Result r = Run(byTty[static_cast<std::size_t>(i)]);
            const int com = c.coms[static_cast<std::size_t>(i - 1)];
            EXPECT_EQ(com ? "TOLVO_COM=" + std::to_string(com) + "\n" : "", r.out) << "ttyUSB" << i << ": " << r.err;
            if (!c.portNumbers) {
                EXPECT_EQ(std::string::npos, r.err.find("port_number")) << "the driver gave none: " << r.err;
            }
        }
        comnumbers::State s = comnumbers::ParseState(Slurp(state));
        EXPECT_FALSE(s.damaged) << (s.problems.empty() ? "" : s.problems.front());
        EXPECT_EQ(4u, s.records.size()) << Slurp(state);
        if (!c.portNumbers) {
            EXPECT_EQ(before, Slurp(state)) << "nothing recorded of an adapter part-way gone";
        }
        // The unplug ends; plugged in again whole, each port has its number of before.
        UnplugAll();
        const std::vector<std::string> again = MultiPort(0, 4, "1", &serial, c.portNumbers, order);
        for (int i = 0; i < 4; ++i) {
            const std::string& tty = again[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
            const Result r = Run(tty);
            EXPECT_EQ("TOLVO_COM=" + std::to_string(33 + i) + "\n", r.out) << "ttyUSB" << i;
            EXPECT_EQ(std::string::npos, r.err.find("damaged")) << r.err;
        }
    }
}

// A damaged record is put right by a link that keeps it aside and a rename
// of the new one. Killed at either (udev kills a helper past its time, or
// the power goes), neither the old record nor the new one may be missing:
// the next run would number from scratch and give an absent adapter's
// number away.
TEST_F(Helper, KilledWhileADamagedRecordIsPutRightNoRecordIsLost) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
    ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
    Unplug(a);
    Write(state, Slurp(state) + "garbage\n");
    for (int at = 1; at <= 2; ++at) {  // killed at the link, then at the rename
        SCOPED_TRACE("killed at step " + std::to_string(at));
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<std::string> words = {"/usr/bin/strace", "-qq", "-f", "-o", "/dev/null",
                                              "-e", "trace=link,linkat,rename,renameat,renameat2",
                                              "-e", "inject=link,linkat,rename,renameat,renameat2:signal=SIGKILL:when=" +
                                                        std::to_string(at)};
            ExecHelper(root, b, std::move(words));
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_NE(127, WEXITSTATUS(status));
        const comnumbers::State s = comnumbers::ParseState(Slurp(state));
        ASSERT_FALSE(s.records.empty()) << "no record in place";
        EXPECT_EQ("RIG-A", s.records[0].adapter.serial);
    }
    EXPECT_EQ("TOLVO_COM=34\n", Run(b).out) << "A's number is still A's";
    const std::string a2 = Adapter(2, "3", std::string("RIG-A"));
    EXPECT_EQ("TOLVO_COM=33\n", Run(a2).out);
}

// No record of ours is a megabyte: a file that large is damaged like any
// other, not a reason to give no adapter a number from now on.
TEST_F(Helper, ARecordTooLargeToBeOursIsDamaged) {
    const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
    ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
    const std::string huge = Slurp(state) + "34 ttyUSB serial usb=0403:6001 if=00 serial=" + std::string(2 << 20, 'Z') + "\n";
    Write(state, huge);
    const Result r = Run(b);
    EXPECT_EQ("TOLVO_COM=34\n", r.out) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("damaged")) << r.err;
    EXPECT_EQ(huge.size(), Slurp(state + ".damaged.1").size()) << "kept aside";
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out) << "A's link holds its number";
    const comnumbers::State s = comnumbers::ParseState(Slurp(state));
    EXPECT_FALSE(s.damaged);
    EXPECT_EQ(2u, s.records.size());
}

// The kernel writes USB IDs as four hex digits and the interface as two; a
// tree that says otherwise must not make the helper write a record that it
// takes as damaged at its next run (and so loses the adapter's line).
TEST_F(Helper, UsbIdsTheRecordCannotHoldGiveNoDamagedRecord) {
    struct Case {
        const char* name;
        const char* vendor;
        const char* iface;
    } cases[] = {{"a vendor of five digits", "04031", "00"},
                 {"a vendor of control bytes", "\x1b[2J", "00"},
                 {"no vendor text", "", "00"},
                 {"an interface of three digits", "0403", "000"},
                 {"an interface that is no number", "0403", "zz"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
        const std::string dev = "/devices/pci0000:00/0000:00:04.0/usb1/1-2";
        Write(root + "/sys" + dev + "/idVendor", std::string(c.vendor) + "\n");
        Write(root + "/sys" + dev + "/1-2:1.0/bInterfaceNumber", std::string(c.iface) + "\n");
        ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
        Run(b);
        const Result r = Run(a);
        EXPECT_EQ("TOLVO_COM=33\n", r.out);
        EXPECT_EQ(std::string::npos, r.err.find("damaged")) << r.err;
        EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
    }
}

// One number left and two new adapters: the later tty's event, first, gets
// none, and the log says the number is kept for the one before it, not that
// all 32 are held by adapters plugged in.
TEST_F(Helper, TheLastFreeNumberKeptForAnEarlierTtyIsToldSo) {
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ("TOLVO_COM=" + std::to_string(33 + i) + "\n",
                  Run(Adapter(i + 2, std::to_string(1 + i / 8) + "." + std::to_string(1 + i % 8), "S" + std::to_string(i))).out);
    const std::string x = Adapter(0, "6.1", std::string("NEW-X")), y = Adapter(1, "6.2", std::string("NEW-Y"));
    const Result ry = Run(y);
    EXPECT_EQ("", ry.out);
    EXPECT_EQ(std::string::npos, ry.err.find("all 32 of its range are held")) << ry.err;
    EXPECT_NE(std::string::npos, ry.err.find("kept for")) << ry.err;
    EXPECT_EQ("TOLVO_COM=64\n", Run(x).out);
}

// An xHCI controller has two root hubs, high-speed (usb1) and SuperSpeed
// (usb2), each with a port 3. Two adapters without a serial number there
// are two adapters: a number each, a record that stays whole, and the same
// numbers after a reboot in either order.
TEST_F(Helper, TheSamePortOfAControllersTwoRootHubsIsTwoPorts) {
    const std::string hs = Adapter(0, "3", nullptr, 1), ss = Adapter(1, "3", nullptr, 2);
    ASSERT_EQ("TOLVO_COM=33\n", Run(hs).out);
    ASSERT_EQ("TOLVO_COM=34\n", Run(ss).out);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("change events, round " + std::to_string(round));
        const Result rh = Run(hs), rs = Run(ss);
        EXPECT_EQ("TOLVO_COM=33\n", rh.out) << rh.err;
        EXPECT_EQ("TOLVO_COM=34\n", rs.out) << rs.err;
        EXPECT_EQ(std::string::npos, (rh.err + rs.err).find("damaged")) << rh.err << rs.err;
    }
    const comnumbers::State s = comnumbers::ParseState(Slurp(state));
    EXPECT_FALSE(s.damaged) << (s.problems.empty() ? "" : s.problems.front());
    EXPECT_EQ(2u, s.records.size());
    UnplugAll();  // a reboot: the SuperSpeed one's tty first, no links
    const std::string ss2 = Adapter(0, "3", nullptr, 2), hs2 = Adapter(1, "3", nullptr, 1);
    EXPECT_EQ("TOLVO_COM=34\n", Run(ss2).out);
    EXPECT_EQ("TOLVO_COM=33\n", Run(hs2).out);
}

// A record of the format written until now (no root hub) keeps every
// adapter's number through the upgrade, also the two on one port number of
// the two root hubs that it holds alike, and is written anew with their root
// hubs, so that from then on a reboot cannot swap them.
TEST_F(Helper, ARecordOfThePreviousFormatKeepsEveryNumber) {
    Write(state, "tolvo-com-numbers 2\n"
                 "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=pci0000:00/0000:00:04.0/1:1.0 place=0 seen=1\n"
                 "34 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/2:1.0 place=0 seen=2\n"
                 "35 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/3:1.0 place=0 seen=3\n"
                 "36 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/3:1.0 place=0 seen=4\n");
    // Plugged in across the upgrade: udev's links of before name them.
    const std::string a = Adapter(0, "5", std::string("RIG-A"), 2), p2 = Adapter(1, "2", nullptr, 1);
    const std::string hs = Adapter(2, "3", nullptr, 1), ss = Adapter(3, "3", nullptr, 2);
    Mkdirs(root + comnumbers::kLinkDir);
    const std::pair<int, const char*> before[] = {{33, "ttyUSB0"}, {34, "ttyUSB1"}, {35, "ttyUSB3"}, {36, "ttyUSB2"}};
    for (const auto& l : before)
        ASSERT_EQ(0, symlink((std::string("../../") + l.second).c_str(),
                             (root + comnumbers::kLinkDir + "/COM" + std::to_string(l.first)).c_str()));
    const std::pair<const std::string*, int> expected[] = {{&hs, 36}, {&ss, 35}, {&p2, 34}, {&a, 33}};
    for (const auto& e : expected) {
        const Result r = Run(*e.first);
        EXPECT_EQ("TOLVO_COM=" + std::to_string(e.second) + "\n", r.out) << *e.first << ": " << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("damaged")) << r.err;
    }
    const std::string text = Slurp(state);
    EXPECT_EQ(0u, text.find("tolvo-com-numbers 3\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\n35 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/3:1.0 hub=2 "))
        << text;
    EXPECT_NE(std::string::npos, text.find("\n36 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/3:1.0 hub=1 "))
        << text;
    UnplugAll();  // a reboot, the ttys in another order
    const std::string ss2 = Adapter(0, "3", nullptr, 2), a2 = Adapter(1, "7", std::string("RIG-A"));
    const std::string hs2 = Adapter(2, "3", nullptr, 1), p22 = Adapter(3, "2", nullptr, 1);
    const std::pair<const std::string*, int> after[] = {{&ss2, 35}, {&a2, 33}, {&hs2, 36}, {&p22, 34}};
    for (const auto& e : after) EXPECT_EQ("TOLVO_COM=" + std::to_string(e.second) + "\n", Run(*e.first).out) << *e.first;
    EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
}

// Unplugged while the helper reads sysfs, an adapter loses its attributes
// one by one after its tty: its serial number missing then is no adapter
// without one. It gets no number, and none is recorded for it.
TEST_F(Helper, AnAdapterUnpluggedWhileReadIsNotNumbered) {
    const std::string a = Adapter(0, "1", std::string("RIG-A")), b = Adapter(1, "2", std::string("RIG-B"));
    ASSERT_EQ("TOLVO_COM=33\n", Run(a).out);
    ASSERT_EQ("TOLVO_COM=34\n", Run(b).out);
    const std::string before = Slurp(state);
    Unplug(b);
    const std::string c = Adapter(1, "2", std::string("RIG-C"));
    HalfUnplug(c);
    unlink((root + "/sys/devices/pci0000:00/0000:00:04.0/usb1/1-2/serial").c_str());
    const Result r = Run(c);
    EXPECT_EQ("", r.out) << r.err;
    EXPECT_EQ(before, Slurp(state)) << "no adapter recorded that never was";
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out);
}

// A record of a newer format (a downgrade) is not ours to call damaged:
// left as it is, its lines of our form give their adapters their numbers,
// a new adapter (or one whose line is not of our form) gets none.
TEST_F(Helper, ANewerRecordIsLeftAsItIs) {
    const std::string newer =
        "tolvo-com-numbers 4\n"
        "# a note of the newer version\n"
        "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=pci0000:00/0000:00:04.0/1:1.0 hub=1 place=0 seen=1\n"
        "34 ttyUSB serial usb=0403:6001 if=00 serial=RIG-B port=pci0000:00/0000:00:04.0/2:1.0 hub=1 place=0 seen=2\n"
        "35 ttyUSB serial usb=0403:6001 if=00 serial=RIG-C port=pci0000:00/0000:00:04.0/3:1.0 hub=1 place=0 seen=3 "
        "colour=blue\n";
    Write(state, newer);
    const std::string b = Adapter(0, "4", std::string("RIG-B"));
    Result r = Run(b);
    EXPECT_EQ("TOLVO_COM=34\n", r.out) << "B alone keeps its number: " << r.err;
    EXPECT_NE(std::string::npos, r.err.find("newer version")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("damaged")) << r.err;
    for (const std::string& other : {Adapter(1, "3", std::string("RIG-C")), Adapter(2, "5", std::string("RIG-NEW"))}) {
        r = Run(other);
        EXPECT_EQ("", r.out) << other << ": " << r.err;
    }
    EXPECT_EQ("TOLVO_COM=34\n", Run(b).out);
    EXPECT_EQ(newer, Slurp(state)) << "left as it was";
    EXPECT_NE(0, access((state + ".damaged.1").c_str(), F_OK));
    EXPECT_NE(0, access((state + ".damaged").c_str(), F_OK));
}

// Damage that comes again (an older version's own after a downgrade, each
// of its events) never takes the place of the copy one would go back to:
// each is kept under a name of its own, the first and the newest of a few,
// and what an earlier version kept stays as it is.
TEST_F(Helper, EachDamagedRecordIsKeptUnderItsOwnName) {
    const std::string a = Adapter(0, "1", std::string("RIG-A"));
    Write(state + ".damaged", "kept by an earlier version\n");
    for (int i = 1; i <= 10; ++i) {
        Write(state, "damage " + std::to_string(i) + "\n");
        const Result r = Run(a);
        ASSERT_EQ("TOLVO_COM=33\n", r.out) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("kept as com-numbers.damaged." + std::to_string(i))) << r.err;
    }
    EXPECT_EQ("damage 1\n", Slurp(state + ".damaged.1")) << "the first, nearest to what was there before";
    for (int i = 2; i <= 3; ++i) EXPECT_NE(0, access((state + ".damaged." + std::to_string(i)).c_str(), F_OK)) << i;
    for (int i = 4; i <= 10; ++i) EXPECT_EQ("damage " + std::to_string(i) + "\n", Slurp(state + ".damaged." + std::to_string(i)));
    EXPECT_EQ("kept by an earlier version\n", Slurp(state + ".damaged"));
}

// Copies at the top of the numbering, or ones that cannot be removed (a
// directory of that name, not ours), stop neither keeping nor the bound:
// each damaged run keeps its copy, and at most eight removable copies stay,
// the first and the newest. A directory is no copy, not even the first.
TEST_F(Helper, KeptCopiesStayBoundedWhateverNamesAreThere) {
    struct Case {
        const char* name;
        std::vector<std::string> files, dirs;  // the numbers of copies there before
        int runs;
        std::map<std::string, std::string> after;  // a number's copy at the end ("" a directory still)
        std::vector<std::string> gone;
    } cases[] = {
        {"a copy numbered .999999999 already", {"999999999"}, {}, 3,
         {{"1", "old 999999999\n"}, {"2", "damage 1\n"}, {"4", "damage 3\n"}}, {"999999999"}},
        {"copy .2 a directory", {"1", "3", "4", "5", "6", "7", "8"}, {"2"}, 4,
         {{"1", "old 1\n"}, {"2", ""}, {"6", "old 6\n"}, {"12", "damage 4\n"}}, {"3", "4", "5"}},
        {"copy .1 a directory: the first copy is .2", {"2", "3", "4", "5", "6", "7", "8"}, {"1"}, 2,
         {{"1", ""}, {"2", "old 2\n"}, {"4", "old 4\n"}, {"10", "damage 2\n"}}, {"3"}},
        {"copies .2 to .9 directories", {"1"}, {"2", "3", "4", "5", "6", "7", "8", "9"}, 10,
         {{"1", "old 1\n"}, {"9", ""}, {"13", "damage 4\n"}, {"19", "damage 10\n"}}, {"10", "11", "12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string a = Adapter(0, "1", std::string("RIG-A"));
        for (const std::string& n : c.files) Write(state + ".damaged." + n, "old " + n + "\n");
        for (const std::string& n : c.dirs) Mkdirs(state + ".damaged." + n);
        for (int i = 1; i <= c.runs; ++i) {
            Write(state, "damage " + std::to_string(i) + "\n");
            const Result r = Run(a);
            ASSERT_EQ("TOLVO_COM=33\n", r.out) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("the damaged one kept as")) << r.err;
            EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
            int removable = 0;
            for (int n = 1; n < 100; ++n) {
                struct stat st;
                if (lstat((state + ".damaged." + std::to_string(n)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ++removable;
            }
            EXPECT_LE(removable, 8) << "after run " << i;
        }
        for (const auto& e : c.after) {
            struct stat st;
            const std::string copy = state + ".damaged." + e.first;
            if (lstat(copy.c_str(), &st) != 0) {
                ADD_FAILURE() << copy << " is missing";
                continue;
            }
            if (e.second.empty()) EXPECT_TRUE(S_ISDIR(st.st_mode)) << copy;
            else EXPECT_EQ(e.second, Slurp(copy));
        }
        for (const std::string& n : c.gone) EXPECT_NE(0, access((state + ".damaged." + n).c_str(), F_OK)) << n;
    }
}

// A record edited on another system (CRLF line ends, a byte order mark) is
// still the user's: every number it holds stays, and it is written anew
// without them, not kept aside as damaged.
TEST_F(Helper, ARecordEditedOnAnotherSystemKeepsItsNumbers) {
    struct Case {
        const char* name;
        bool crlf, bom;
    } cases[] = {{"CRLF line ends", true, false}, {"a byte order mark", false, true}, {"both", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ("TOLVO_COM=33\n", Run(Adapter(0, "1", std::string("RIG-A"))).out);
        ASSERT_EQ("TOLVO_COM=34\n", Run(Adapter(1, "2", std::string("RIG-B"))).out);
        std::string edited = c.bom ? "\xef\xbb\xbf" : "";
        for (char ch : Slurp(state)) edited += ch == '\n' && c.crlf ? std::string("\r\n") : std::string(1, ch);
        Write(state, edited);
        UnplugAll();  // no link to hold a number: the record alone
        const Result r = Run(Adapter(0, "5", std::string("RIG-B")));
        EXPECT_EQ("TOLVO_COM=34\n", r.out) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("damaged")) << r.err;
        const std::string now = Slurp(state);
        EXPECT_EQ(0u, now.find("tolvo-com-numbers 3\n")) << now;
        EXPECT_EQ(std::string::npos, now.find('\r')) << now;
        EXPECT_EQ(2u, comnumbers::ParseState(now).records.size());
        EXPECT_NE(0, access((state + ".damaged.1").c_str(), F_OK));
    }
}

}  // namespace
