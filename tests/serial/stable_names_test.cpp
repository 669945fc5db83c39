// SPDX-License-Identifier: MIT
// COM 33-96 where the system keeps stable numbers: the dialog's table opens
// the link udev made (here: links of the test's own to its ptys, under a root
// of its own), never the kernel's ttyUSB order; and the port list tells
// which numbering is in force and what each recorded number's adapter is.
#include "ComTools.h"
#include "com_numbers.h"
#include "device_names.h"
#include "pty_pair.h"
#include "recorded.h"
#include "stable_names.h"
#include "win32_serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class StableNames : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.ok() && b.ok());
        char dir[] = "/tmp/tolvo-stable-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        root = dir;
        links = root + comnumbers::kLinkDir;
        record = root + comnumbers::kStateDir + "/" + comnumbers::kStateName;
        serial::tty::OverrideStableRoot(root.c_str());
    }
    void TearDown() override {
        ComExit();
        serial::tty::OverrideStableRoot(nullptr);
        std::system(("rm -rf '" + root + "'").c_str());
    }
    void Record(const std::string& text, bool rule = true) {
        ASSERT_EQ(0, std::system(("mkdir -p '" + root + comnumbers::kStateDir + "' '" + root + "/usr/lib/udev/rules.d'").c_str()));
        std::ofstream(record) << text;
        if (rule) std::ofstream(root + "/usr/lib/udev/rules.d/" + comnumbers::kRuleName) << "# the rule\n";
    }
    void Link(int com, const std::string& target) {
        ASSERT_EQ(0, std::system(("mkdir -p '" + links + "'").c_str()));
        ASSERT_EQ(0, symlink(target.c_str(), (links + "/COM" + std::to_string(com)).c_str()));
    }
    std::string PathOf(int com) {
        char out[4096];
        const std::string name = "\\\\.\\COM" + std::to_string(com);
        if (serial::tty::DevicePathFor(name.c_str(), out, sizeof out) != serial::tty::NameResult::Mapped) return "?";
        return out;
    }

    PtyPair a, b;
    std::string root, links, record;
};

TEST_F(StableNames, WithoutARecordTheFixedTableStands) {
    EXPECT_FALSE(serial::tty::StableNumbersInForce());
    EXPECT_EQ("/dev/ttyUSB0", PathOf(33));
    EXPECT_EQ("/dev/ttyACM0", PathOf(65));
    std::ostringstream out;
    portlist::PrintNumbering(out);
    EXPECT_NE(std::string::npos, out.str().find("COM numbers by the fixed table")) << out.str();
}

// A record whose rule is gone (the package removed, not purged) or turned
// off (a link to /dev/null in /etc) keeps no number: the fixed table stands.
TEST_F(StableNames, ARecordWithoutItsRuleKeepsNoNumber) {
    Record("tolvo-com-numbers 1\n", false);
    EXPECT_FALSE(serial::tty::StableNumbersInForce());
    EXPECT_EQ("/dev/ttyUSB0", PathOf(33));
    std::ostringstream out;
    portlist::PrintNumbering(out);
    EXPECT_NE(std::string::npos, out.str().find("the udev rule that keeps them is not installed")) << out.str();

    Record("tolvo-com-numbers 1\n");
    EXPECT_TRUE(serial::tty::StableNumbersInForce());
    ASSERT_EQ(0, std::system(("mkdir -p '" + root + "/etc/udev/rules.d'").c_str()));
    ASSERT_EQ(0, symlink("/dev/null", (root + "/etc/udev/rules.d/" + comnumbers::kRuleName).c_str()));
    EXPECT_FALSE(serial::tty::StableNumbersInForce());
    EXPECT_EQ("/dev/ttyUSB0", PathOf(33));
}

TEST_F(StableNames, ComNumbersFollowTheLinks) {
    // The kernel's order says otherwise: B would be ttyUSB0, COM 33 by the fixed table.
    Link(33, a.slavePath());
    Link(34, b.slavePath());
    EXPECT_TRUE(serial::tty::StableNumbersInForce());
    EXPECT_EQ(a.slavePath(), PathOf(33)) << "the node itself, so that lock files name it as other programs do";
    EXPECT_EQ(b.slavePath(), PathOf(34));
    EXPECT_EQ("/dev/ttyS0", PathOf(1)) << "board UARTs keep the fixed table";
    EXPECT_EQ("/dev/ttyAMA0", PathOf(97));

    ASSERT_EQ(1, ComOpen(32, 9600, 0, 0, 1));
    ASSERT_EQ(4, ComWrite(32, "I@A\r", 4));
    EXPECT_EQ("I@A\r", a.Receive(4));
    EXPECT_EQ("", b.Receive(SIZE_MAX, 50)) << "nothing reached the other adapter";
}

// A whole program run by a test (the CLI, the port list) is given its tree by
// TOLVO_STABLE_NUMBERS_ROOT: the machine's own links must not lead a test's
// COM 33 to a real adapter.
TEST_F(StableNames, TheEnvironmentNamesTheDefaultRoot) {
    Link(33, a.slavePath());
    const char* before = std::getenv("TOLVO_STABLE_NUMBERS_ROOT");
    const std::string saved = before ? before : "";
    ASSERT_EQ(0, setenv("TOLVO_STABLE_NUMBERS_ROOT", root.c_str(), 1));
    serial::tty::OverrideStableRoot(nullptr);
    EXPECT_EQ(links, serial::tty::StableLinkDir());
    EXPECT_EQ(a.slavePath(), PathOf(33));
    ASSERT_EQ(0, setenv("TOLVO_STABLE_NUMBERS_ROOT", "relative/root", 1));
    serial::tty::OverrideStableRoot(nullptr);
    EXPECT_STREQ(comnumbers::kLinkDir, serial::tty::StableLinkDir()) << "only an absolute path is taken";
    before ? setenv("TOLVO_STABLE_NUMBERS_ROOT", saved.c_str(), 1) : unsetenv("TOLVO_STABLE_NUMBERS_ROOT");
}

TEST_F(StableNames, ANumberWithoutItsAdapterIsNoPort) {
    Record("tolvo-com-numbers 1\n");
    Link(34, b.slavePath());
    Link(35, root + "/gone");           // its node removed, the link not yet
    Link(36, record);                   // leads to no device
    // 33 and 65 have no link at all, 35 a dangling one, 36 one to a plain file. None may fall back
    // to the fixed table, which would give ttyUSB0 for 33.
    for (int com : {33, 35, 36, 65}) {
        SCOPED_TRACE(com);
        EXPECT_EQ(0, ComOpen(static_cast<unsigned>(com - 1), 9600, 0, 0, 1));
        const HANDLE h = CreateFileA(("\\\\.\\COM" + std::to_string(com)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(INVALID_HANDLE_VALUE, h);
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << "no such port, as on Windows";
    }
    // COM 34, whose link is good, still opens, so the refusals above come from the links and not
    // from a layer that opens nothing.
    EXPECT_EQ(1, ComOpen(33, 9600, 0, 0, 1));
}

// The module played by socat at the kernel's name of a kept number (the way
// to try the dialog without hardware) is no adapter: it stays reachable.
// Whatever else is at that name may be another adapter now, and is not.
TEST_F(StableNames, APseudoTerminalAtTheKernelsNameStaysReachable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a /dev of its own (a mount namespace)";
    Record("tolvo-com-numbers 1\n");
    int report[2];
    ASSERT_EQ(0, pipe(report));
    // The mounts are made in a child because a mount namespace belongs to the process that
    // unshares it; the child reports as text through the pipe, since its gtest failures would not
    // reach the parent.
    const pid_t child = fork();
    if (child == 0) {
        // A /dev of our own, so that the machine's is never written to.
        const std::string old = root + "/olddev";
        // The order matters. Mounts are made private first, or the bind of /dev would also appear
        // under `root` outside, where TearDown's rm -rf would descend into it. The old /dev is
        // bound elsewhere before the tmpfs covers it, because pts and null are taken from there
        // afterwards.
        const bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mkdir(old.c_str(), 0700) == 0 &&
                        mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                        mount("tolvo-dev", "/dev", "tmpfs", 0, "mode=0755,size=1m") == 0 && mkdir("/dev/pts", 0755) == 0 &&
                        mount((old + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) == 0 &&
                        symlink(a.slavePath().c_str(), "/dev/ttyUSB31") == 0 &&  // COM 64
                        symlink((old + "/null").c_str(), "/dev/ttyUSB30") == 0;  // COM 63: a device, no pty
        const std::string result = ok ? PathOf(64) + " " + PathOf(63) + " " + PathOf(62)
                                      : std::string("no private /dev: ") + std::strerror(errno);
        if (write(report[1], result.data(), result.size()) < 0) _exit(1);
        // Returning instead would run TearDown in the child and delete the tree the parent still
        // uses.
        _exit(0);
    }
    // While the parent holds its own copy of the write end, the read loop below would never see
    // end of file.
    close(report[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ("/dev/ttyUSB31 ? ?", got) << "COM 64 the pty there, 63 no port (a device there), 62 no port (nothing)";
}

TEST_F(StableNames, ThePortListShowsEachRecordedAdapter) {
    // The record keeps one adapter per line, so a raw newline would split its entry; Escape keeps
    // it on one line.
    const std::string hostile = "../x\n\x1b[2J";
    Record("tolvo-com-numbers 1\n"
           "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=pci0000:00/0000:00:04.0/1:1.0\n"
           "34 ttyUSB serial usb=0403:6001 if=00 serial=" + comnumbers::Escape(hostile) + " port=pci0000:00/0000:00:04.0/2:1.0\n"
           "65 ttyACM port usb=1d6b:0104 if=02 serial= port=platform/dummy_hcd.0/1:1.0\n");
    Link(33, a.slavePath());
    std::ostringstream out;
    portlist::PrintNumbering(out);
    const std::string text = out.str();
    EXPECT_NE(std::string::npos, text.find("keep their COM numbers, as recorded in " + record)) << text;
    EXPECT_NE(std::string::npos, text.find("COM 33  serial RIG-A (USB 0403:6001 interface 00): plugged in, " + a.slavePath()))
        << text;
    EXPECT_NE(std::string::npos, text.find("serial ../x\\n\\x1b[2J (USB 0403:6001 interface 00): not plugged in")) << text;
    EXPECT_NE(std::string::npos, text.find("COM 65  port platform/dummy_hcd.0/1:1.0 (USB 1d6b:0104 interface 02): not plugged in"))
        << text;
    // A raw escape byte, 0x1b, lies below 0x20 and fails here. A raw newline would pass, so the
    // search for the escaped serial above is what catches that.
    for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);

    Record("junk\n");
    std::ostringstream damaged;
    portlist::PrintNumbering(damaged);
    EXPECT_NE(std::string::npos, damaged.str().find("the record is damaged")) << damaged.str();
}

TEST_F(StableNames, RootForgetsTheNumberOfAnAdapterNotPluggedIn) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may forget a number";
    Record("tolvo-com-numbers 1\n"
           "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0\n"
           "34 ttyUSB serial usb=0403:6001 if=00 serial=RIG-B port=p/2:1.0\n");
    // Only 33 gets a link, which makes it count as plugged in; 34 is recorded without one and may
    // be forgotten.
    Link(33, a.slavePath());
    std::ostringstream out, err;
    EXPECT_EQ(1, portlist::Forget(33, out, err)) << "its adapter is plugged in";
    EXPECT_NE(std::string::npos, err.str().find("unplug it first")) << err.str();
    EXPECT_EQ(1, portlist::Forget(40, out, err)) << "not recorded";
    EXPECT_EQ(0, portlist::Forget(34, out, err)) << err.str();
    EXPECT_NE(std::string::npos, out.str().find("COM 34 forgotten (serial RIG-B")) << out.str();
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Read back with the record's own parser: forgetting one number must leave a well-formed
    // record with the other entry intact.
    const comnumbers::State left = comnumbers::ParseState(text);
    ASSERT_FALSE(left.damaged) << text;
    // Fatal on purpose, as records[0] below needs an element.
    ASSERT_EQ(1u, left.records.size());
    EXPECT_EQ(33, left.records[0].com);
}

// Forgetting one number writes the record afresh: of a damaged one, what is
// not whole is kept aside, as the helper keeps it, and the person is told.
TEST_F(StableNames, ForgettingInADamagedRecordKeepsTheDamagedOneAside) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may forget a number";
    const std::string damaged = "tolvo-com-numbers 2\n"
                                "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0 place=0 seen=1\n"
                                "34 ttyUSB serial usb=0403:6001 if=00 serial=RIG-B port=p/2:1.0 place=0 seen=2\n"
                                "35 ttyUSB junk\n"
                                "36 ttyUSB serial usb=0403:6001 if=00 serial=RIG-D port=p/4:1.0 place=0 se";
    Record(damaged);
    std::ostringstream out, err;
    ASSERT_EQ(0, portlist::Forget(34, out, err)) << err.str();
    EXPECT_NE(std::string::npos, out.str().find("damaged")) << out.str();
    std::ifstream aside(record + ".damaged.1");
    EXPECT_EQ(damaged, std::string((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>()));
    std::ifstream in(record);
    const comnumbers::State left =
        comnumbers::ParseState(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_FALSE(left.damaged);
    ASSERT_EQ(1u, left.records.size());
    EXPECT_EQ(33, left.records[0].com);
}

// A record of a newer format (a downgrade): the port list says so and shows
// the lines it reads; --forget leaves it to the version that wrote it.
TEST_F(StableNames, ANewerRecordIsShownAndNotWritten) {
    const std::string newer = "tolvo-com-numbers 4\n"
                              "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0 hub=1 place=0 seen=1\n"
                              "34 ttyUSB serial usb=0403:6001 if=00 serial=RIG-B port=p/2:1.0 hub=2 place=0 seen=2\n"
                              "35 ttyUSB serial usb=0403:6001 if=00 serial=RIG-C port=p/3:1.0 colour=blue\n";
    Record(newer);
    std::ostringstream shown;
    portlist::PrintNumbering(shown);
    const std::string text = shown.str();
    EXPECT_NE(std::string::npos, text.find("written by a newer version of tolvo-serial-sample (format 4")) << text;
    EXPECT_EQ(std::string::npos, text.find("damaged")) << text;
    EXPECT_NE(std::string::npos, text.find("COM 33  serial RIG-A (USB 0403:6001 interface 00): not plugged in")) << text;
    EXPECT_NE(std::string::npos, text.find("COM 34  serial RIG-B (USB 0403:6001 interface 00 root hub 2)")) << text;
    if (geteuid() != 0) return;  // only root may forget a number
    std::ostringstream out, err;
    EXPECT_EQ(1, portlist::Forget(34, out, err));
    EXPECT_NE(std::string::npos, err.str().find("newer version")) << err.str();
    std::ifstream in(record);
    EXPECT_EQ(newer, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Where no number was ever kept (a build from source, the package not
// installed) there is nothing to forget, and /var is not the reason.
TEST_F(StableNames, ForgettingWhereNoNumbersAreKeptSaysWhy) {
    std::ostringstream out, err;
    EXPECT_EQ(1, portlist::Forget(33, out, err));
    EXPECT_NE(std::string::npos, err.str().find("package, whose udev rule keeps them, is not installed")) << err.str();
    EXPECT_EQ(std::string::npos, err.str().find("mounted")) << err.str();
}

}  // namespace
