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
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

// Each test gets a new directory as the helper's root. Adapter() builds the sysfs entries of a
// device there and returns its devpath, Run() starts the helper on that devpath, and the test then
// looks at its output and at the record. Links made by Run() stay for later runs, so the order of
// runs within a test matters.
class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        // An array, since mkdtemp writes the chosen name over the X's.
        char dir[] = "/tmp/tolvo-helper-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        root = dir;
        for (const char* d : {"/sys/class/tty", "/dev", "/var/lib"}) Mkdirs(root + d);
        stateDir = root + comnumbers::kStateDir;
        state = stateDir + "/" + comnumbers::kStateName;
        Mkdirs(stateDir);  // as the package installs it
    }
    // Runs even if SetUp stopped at mkdtemp; root is then empty and rm -rf '' removes nothing.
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

    // An FTDI adapter on port `port` of the xHCI controller, as ttyUSB`n`;
    // returns the tty's devpath as udev gives it.
    std::string Adapter(int n, const std::string& port, const std::string* serial) {
        const std::string dev = "/devices/pci0000:00/0000:00:04.0/usb1/1-" + port;
        const std::string tty = "ttyUSB" + std::to_string(n);
        // Adapter(0, "1", ...) returns
        // "/devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0". The IDs and the
        // serial number belong to the device directory 1-1, the interface number to 1-1:1.0 below
        // it.
        const std::string devpath = dev + "/1-" + port + ":1.0/" + tty + "/tty/" + tty;
        Mkdirs(root + "/sys" + devpath);
        Write(root + "/sys" + dev + "/idVendor", "0403\n");
        Write(root + "/sys" + dev + "/idProduct", "6001\n");
        Write(root + "/sys" + dev + "/devpath", port + "\n");
        // A null pointer leaves the file out, as for a device without a serial number; that is not
        // the same as a file with an empty line.
        if (serial) Write(root + "/sys" + dev + "/serial", *serial + "\n");
        Write(root + "/sys" + dev + "/1-" + port + ":1.0/bInterfaceNumber", "00\n");
        // Relative, as in the real /sys, so it resolves inside the test's root: from
        // sys/class/tty, "../../devices/..." leads to sys/devices. substr(1) drops the leading
        // slash.
        EXPECT_EQ(0, symlink(("../../" + devpath.substr(1)).c_str(), (root + "/sys/class/tty/" + tty).c_str()));
        Write(root + "/dev/" + tty, "");
        return devpath;
    }
    // For serial numbers given as strings. A nullptr argument goes to the overload above, since it
    // converts to a pointer without building a string.
    std::string Adapter(int n, const std::string& port, const std::string& serial) { return Adapter(n, port, &serial); }

    struct Result {
        // As waitpid gives it, not decoded: 0 means a normal exit with code 0, and anything else a
        // failure or a signal.
        int status;
        std::string out, err;
    };
    // Returns without waiting, so several helpers can run at once. Each needs a slot of its own,
    // which names its output files, and each pid must go to Finish once with the same slot.
    pid_t Start(const std::string& devpath, int slot) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string o = root + "/out" + std::to_string(slot), e = root + "/err" + std::to_string(slot);
            dup2(open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            // The command may be several words, with an emulator first; the helper's own arguments
            // follow them.
            std::vector<std::string> words = StartedCommand(TOLVO_COM_NUMBER_COMMAND);
            for (const std::string& arg : {std::string("--root"), root, devpath}) words.push_back(arg);
            std::vector<char*> argv;
            // The pointers lead into the strings of `words`, so this comes after the last
            // push_back: growing the vector would move the strings and leave argv dangling.
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit keeps the child from running the test program's
            // exit handlers and flushing its copied buffers; Finish sees a status other than 0.
            _exit(127);
        }
        return pid;
    }
    Result Finish(pid_t pid, int slot) {
        int status = -1;
        // Waits before reading, so the output files are complete.
        waitpid(pid, &status, 0);
        return {status, Slurp(root + "/out" + std::to_string(slot)), Slurp(root + "/err" + std::to_string(slot))};
    }
    // One run, and udev's link from what it printed.
    Result Run(const std::string& devpath) {
        Result r = Finish(Start(devpath, 0), 0);
        const std::string prefix = "TOLVO_COM=";
        // Without a number on stdout no link is made, and the links of earlier runs stay as they
        // are.
        if (r.out.compare(0, prefix.size(), prefix) == 0) {
            Mkdirs(root + comnumbers::kLinkDir);
            // The number lies between the prefix and the final newline: "TOLVO_COM=33\n" has 13
            // characters, less 10 and 1 leaves the two of "33", hence COM33.
            const std::string link = root + comnumbers::kLinkDir + "/COM" + r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
            // symlink does not replace an existing name, so a link from an earlier run goes first.
            // On the first run there is none, and the failure does not matter.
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
    // The explicit length keeps the NUL bytes in. There is no header, so no line of this counts as
    // a record and 33 is known from A's link only.
    const std::string garbage = std::string("\x7f" "ELF\0\0\x01garbage\n", 13) + "33 ttyUSB serial\n";
    Write(state, garbage);
    const Result r = Run(b);
    EXPECT_EQ("TOLVO_COM=34\n", r.out) << "numbered afresh, but not with the number A's link holds";
    EXPECT_NE(std::string::npos, r.err.find("damaged")) << r.err;
    // The damaged text is set aside byte for byte before a fresh record takes its place.
    EXPECT_EQ(garbage, Slurp(state + ".damaged"));
    EXPECT_FALSE(comnumbers::ParseState(Slurp(state)).damaged);
    EXPECT_EQ("TOLVO_COM=33\n", Run(a).out) << "A's next event records its number again";
    EXPECT_EQ(2u, comnumbers::ParseState(Slurp(state)).records.size());
}

TEST_F(Helper, APlantedRecordIsNotFollowed) {
    const std::string a = Adapter(0, "1", std::string("RIG-A"));
    const std::string target = root + "/elsewhere";
    Write(target, "untouched\n");
    Mkdirs(stateDir);
    // The record's name leads to another file: following it would read that file as the record or
    // overwrite it.
    ASSERT_EQ(0, symlink(target.c_str(), state.c_str()));
    Result r = Run(a);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out) << "no number without a record";
    EXPECT_NE(std::string::npos, r.err.find("no COM number")) << r.err;
    EXPECT_EQ("untouched\n", Slurp(target));
    // With the link gone, only the directory's mode is left to object to, so the second refusal
    // has a cause of its own.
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

TEST_F(Helper, UdevsWorkersAtOnceGetDistinctNumbers) {
    constexpr int kAdapters = 12;
    std::vector<std::string> devpaths;
    for (int i = 0; i < kAdapters; ++i) devpaths.push_back(Adapter(i, std::to_string(i + 1), "SN" + std::to_string(i)));
    std::vector<pid_t> pids;
    // All are started before any is waited for, so that their reading and writing of the record
    // can overlap.
    for (int i = 0; i < kAdapters; ++i) pids.push_back(Start(devpaths[i], i));
    std::vector<std::string> got;
    for (int i = 0; i < kAdapters; ++i) got.push_back(Finish(pids[i], i).out);
    // Which adapter gets which number depends on the order the helpers get their turn, so only the
    // set is checked. 33 to 44 all have two digits, so sorting as text is sorting by number.
    std::sort(got.begin(), got.end());
    for (int i = 0; i < kAdapters; ++i) EXPECT_EQ("TOLVO_COM=" + std::to_string(33 + i) + "\n", got[i]);
    // Finish makes no links, so the numbers are kept apart by the record alone. Twelve records at
    // the end show that no helper wrote over another's entry.
    EXPECT_EQ(static_cast<std::size_t>(kAdapters), comnumbers::ParseState(Slurp(state)).records.size());
}

}  // namespace
