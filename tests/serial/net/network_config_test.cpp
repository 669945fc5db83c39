// SPDX-License-Identifier: MIT
// The network ports' configuration: what a line means, which lines are
// refused and how they are reported, and which file wins.
#include "network_config.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using serial::net::Mode;
using serial::net::NetworkConfig;
using serial::net::ParseNetworkPorts;

TEST(NetworkConfig, GoodLinesGiveTheirPorts) {
    NetworkConfig c;
    ParseNetworkPorts("# lab\n"
                      "100 rfc2217://pi-lab-3:2001 connect-timeout=1500   # the cabinet\n"
                      "\n"
                      "  7\ttcp://192.168.1.20:4001 greeting-wait=0\r\n"
                      "128 rfc2217://[fe80::1]:23/\n"
                      "1 tcp+tls://host.example:5000 ca=/etc/ca.pem cert=/c.pem key=/k.pem\n"
                      "2 tcp://cafe.f00d:4001\n",
                      "f", c);
    EXPECT_TRUE(c.problems.empty()) << c.problems[0].what;
    ASSERT_EQ(c.ports.size(), 5u);
    EXPECT_EQ(c.ports.at(2).host, "cafe.f00d");  // hex digits, yet a name
    const auto& a = c.ports.at(100);
    EXPECT_EQ(a.mode, Mode::Rfc2217);
    EXPECT_EQ(a.host, "pi-lab-3");
    EXPECT_EQ(a.port, "2001");
    EXPECT_EQ(a.connectTimeoutMs, 1500);
    EXPECT_EQ(a.line, 2);
    EXPECT_EQ(c.ports.at(7).mode, Mode::RawTcp);
    EXPECT_EQ(c.ports.at(7).greetingWaitMs, 0);
    EXPECT_EQ(c.ports.at(128).host, "fe80::1");
    EXPECT_EQ(serial::net::HostAndPort(c.ports.at(128)), "[fe80::1]:23");
    EXPECT_TRUE(c.ports.at(1).tls);
    EXPECT_EQ(c.ports.at(1).ca, "/etc/ca.pem");
    EXPECT_EQ(serial::net::ModeName(c.ports.at(1)), "raw TCP+TLS");
}

TEST(NetworkConfig, BadLinesAreReportedWithTheirNumberAndSkipped) {
    using namespace std::string_literals;
    const std::string bad[] = {
        "0 tcp://h:1",           "129 tcp://h:1",          "01 tcp://h:1",
        "x tcp://h:1",           "5",                      "5 h:1",
        "5 ftp://h:1",           "5 tcp://h",              "5 tcp://h:0",
        "5 tcp://h:65536",       "5 tcp://h:1x",           "5 tcp://:1",
        "5 tcp://h;rm -rf:1",    "5 tcp://[fe80::1:1",     "5 tcp://[zz]:1",
        "5 tcp://h:1 speed=9",   "5 tcp://h:1 connect-timeout=0", "5 tcp://h:1 connect-timeout=abc",
        "5 tcp://h:1 reply-timeout=10001", "5 tcp://h:1 ca=/x", "5 tcp+tls://h:1 ca=relative",
        "5 tcp+tls://h:1 cert=/c",  "5 tcp://h:1 =3",
        // Control bytes in a file name would reach a terminal in the open's failure; NUL would cut it.
        "5 tcp+tls://h:1 ca=/tmp/\x1b[2J", "5 tcp+tls://h:1 ca=/a\ab", "5 tcp+tls://h:1 ca=/a\0b"s,
        "5 tcp+tls://h:1 cert=/c\x7f key=/k",
        // An IPv4 address is a dotted quad of decimals: the other forms the C
        // library's inet_aton takes would connect elsewhere than they read
        // (010 is 8) or send their text as a TLS server name.
        "5 tcp://0177.0.0.1:1",  "5 tcp://010.0.0.1:1",   "5 tcp://0x7f.1:1",
        "5 tcp://0x7f000001:1",  "5 tcp://2130706433:1",  "5 tcp://127.1:1",
        "5 tcp+tls://127.1:1",   "5 tcp://1.2.3.4.5:1",   "5 tcp://256.0.0.1:1",
        // Inside brackets an IPv6 address only.
        "5 tcp://[1]:1",         "5 tcp://[127.0.0.1]:1", "5 tcp://[1::2::3]:1",
    };
    for (const std::string& line : bad) {
        NetworkConfig c;
        ParseNetworkPorts("9 tcp://ok:1\n" + line + "\n", "/etc/x", c);
        EXPECT_EQ(c.ports.size(), 1u) << line;
        ASSERT_EQ(c.problems.size(), 1u) << line;
        EXPECT_EQ(c.problems[0].file, "/etc/x");
        EXPECT_EQ(c.problems[0].line, 2) << line;
        EXPECT_FALSE(c.problems[0].what.empty());
    }
}

// "#" starts a comment at a line's start or after a blank only: inside a
// word it is the word's, a file name's or a URL's (which then is no URL).
TEST(NetworkConfig, AHashInsideAWordIsNoComment) {
    NetworkConfig c;
    ParseNetworkPorts("1 tcp+tls://h:1 ca=/etc/lab#2.pem\n"
                      "2 tcp://h:2\t# a comment\n"
                      "3 tcp://h:3#4\n"
                      "#4 tcp://h:4\n",
                      "f", c);
    ASSERT_EQ(c.ports.count(1), 1u);
    EXPECT_EQ(c.ports.at(1).ca, "/etc/lab#2.pem");
    EXPECT_EQ(c.ports.at(2).port, "2");
    EXPECT_EQ(c.ports.count(3), 0u);
    EXPECT_EQ(c.ports.count(4), 0u);
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0].line, 3);
    EXPECT_TRUE(c.problems[0].ignored);
}

// What editors write on Windows: a UTF-8 byte-order mark, CR LF, CR CR LF
// (CR LF once more through a text-mode stream) and CR alone end lines as LF
// does, each line numbered as the editor shows it.
TEST(NetworkConfig, ByteOrderMarksAndEveryLineEnd) {
    struct Case {
        const char* name;
        std::string text;
        int lineOfCom7;
    };
    const Case cases[] = {
        {"UTF-8 BOM", "\xef\xbb\xbf" "5 tcp://h:5\n7 tcp://h:7\n", 2},
        {"CR LF", "5 tcp://h:5\r\n7 tcp://h:7\r\n", 2},
        {"CR CR LF", "5 tcp://h:5\r\r\n7 tcp://h:7\r\r\n", 2},
        {"CR alone", "5 tcp://h:5\r7 tcp://h:7\r", 2},
        {"mixed, a blank line between", "5 tcp://h:5\r\n\n7 tcp://h:7", 3},
        {"BOM, CR alone, a comment", "\xef\xbb\xbf# lab\r5 tcp://h:5 # x\r7 tcp://h:7", 3},
    };
    for (const Case& k : cases) {
        NetworkConfig c;
        ParseNetworkPorts(k.text, "f", c);
        EXPECT_TRUE(c.problems.empty()) << k.name << ": " << (c.problems.empty() ? "" : c.problems[0].what);
        ASSERT_EQ(c.ports.size(), 2u) << k.name;
        EXPECT_EQ(c.ports.at(5).port, "5") << k.name;
        EXPECT_EQ(c.ports.at(7).port, "7") << k.name;
        EXPECT_EQ(c.ports.at(7).line, k.lineOfCom7) << k.name;
    }
    // UTF-16 (Notepad's "Unicode") is told once for the file, not at every line.
    for (const std::string bom : {"\xff\xfe", "\xfe\xff"}) {
        std::string text = bom;
        for (const char ch : std::string("5 tcp://h:5\r\n7 tcp://h:7\r\n")) text += bom[0] == '\xff' ? std::string{ch, '\0'} : std::string{'\0', ch};
        NetworkConfig c;
        ParseNetworkPorts(text, "f", c);
        EXPECT_TRUE(c.ports.empty());
        ASSERT_EQ(c.problems.size(), 1u);
        EXPECT_EQ(c.problems[0].line, 0);
        EXPECT_NE(c.problems[0].what.find("the file is UTF-16; save it as UTF-8"), std::string::npos)
            << c.problems[0].what;
    }
}

// A value in double quotes may hold blanks and "#"; the quotes are not part
// of it. A quote left open or inside a value is refused, the line with it.
TEST(NetworkConfig, AQuotedValueMayHoldBlanks) {
    NetworkConfig c;
    ParseNetworkPorts("1 tcp+tls://h:1 ca=\"/opt/my certs/ca #2.pem\" connect-timeout=\"900\"  # quoted\n", "f", c);
    ASSERT_EQ(c.ports.count(1), 1u) << (c.problems.empty() ? "" : c.problems[0].what);
    EXPECT_EQ(c.ports.at(1).ca, "/opt/my certs/ca #2.pem");
    EXPECT_EQ(c.ports.at(1).connectTimeoutMs, 900);
    EXPECT_TRUE(c.problems.empty());
    const char* bad[] = {"5 tcp+tls://h:1 ca=\"/open quote", "5 tcp+tls://h:1 ca=/a\"b\"", "5 tcp+tls://h:1 ca=\"",
                         "5 tcp+tls://h:1 ca=\"/a\"\"/b\""};
    for (const char* line : bad) {
        NetworkConfig b;
        ParseNetworkPorts(line, "f", b);
        EXPECT_TRUE(b.ports.empty()) << line;
        ASSERT_EQ(b.problems.size(), 1u) << line;
        EXPECT_NE(b.problems[0].what.find("ca: "), std::string::npos) << line << ": " << b.problems[0].what;
    }
}

// A COM number whose line is refused opens the serial port of that number,
// another device than the one meant: the problem says so.
TEST(NetworkConfig, ARefusedLineNamesTheComNumberItLeaves) {
    NetworkConfig c;
    ParseNetworkPorts("5 tcp://h:0\n", "f", c);
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_NE(c.problems[0].what.find("COM 5 stays the serial port of that number"), std::string::npos)
        << c.problems[0].what;
}

// A COM number twice in one text is told at the later line, which wins as
// the later file does; the port stands, so it is a warning.
TEST(NetworkConfig, AComNumberTwiceInOneFileIsReportedAtItsLine) {
    NetworkConfig c;
    ParseNetworkPorts("5 tcp://first:1\n6 tcp://other:1\n\n5 tcp://second:1\n", "/etc/x", c);
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0].file, "/etc/x");
    EXPECT_EQ(c.problems[0].line, 4);
    EXPECT_NE(c.problems[0].what.find("COM 5 again, after line 1"), std::string::npos) << c.problems[0].what;
    EXPECT_FALSE(c.problems[0].ignored);
    EXPECT_EQ(c.ports.at(5).host, "second");
    // Across files the later one wins without a word: that is what the user's file is for.
    ParseNetworkPorts("5 tcp://third:1\n", "/home/x", c);
    EXPECT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.ports.at(5).host, "third");
}

// A key file that others may read is warned of; the port stands.
TEST(NetworkConfig, AKeyFileOthersCanReadIsWarnedOf) {
    char tmpl[] = "/tmp/netconfig-key-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string key = dir + "/lab.key";
    std::ofstream(key) << "key";
    struct Case {
        mode_t mode;
        bool warned;
    };
    const Case cases[] = {{0600, false}, {0640, false}, {0604, true}, {0644, true}};
    for (const Case& k : cases) {
        chmod(key.c_str(), k.mode);
        NetworkConfig c;
        ParseNetworkPorts("7 tcp+tls://h:1 cert=/c.pem key=" + key + "\n", "f", c);
        EXPECT_EQ(c.ports.count(7), 1u) << std::oct << k.mode;
        ASSERT_EQ(c.problems.size(), k.warned ? 1u : 0u) << std::oct << k.mode;
        if (k.warned) {
            EXPECT_EQ(c.problems[0].line, 1);
            EXPECT_FALSE(c.problems[0].ignored);
            EXPECT_NE(c.problems[0].what.find("can be read by others"), std::string::npos);
        }
    }
    std::system(("rm -rf " + dir).c_str());
}

// A tree of the test's own as the system's root and the user's home; the
// program's own (empty) configuration again afterwards, never the real one.
struct ConfigTree : ::testing::Test {
    std::string root;
    // An environment variable as it was: whether set, and its value.
    struct Saved {
        const char* name;
        bool set = std::getenv(name) != nullptr;
        std::string value = set ? std::getenv(name) : "";
        void Restore() const { set ? setenv(name, value.c_str(), 1) : unsetenv(name); }
    };
    const Saved savedRoot{"TOLVO_NETWORK_PORTS_ROOT"}, savedXdg{"XDG_CONFIG_HOME"};
    void SetUp() override {
        char tmpl[] = "/tmp/netconfig-XXXXXX";
        root = mkdtemp(tmpl);
        // The system's file is where the build was configured to install it.
        const std::string system = root + serial::net::SystemConfigFile();
        std::system(("mkdir -p " + system.substr(0, system.rfind('/'))).c_str());
        mkdir((root + "/xdg").c_str(), 0755);
        mkdir((root + "/xdg/tolvo-serial-sample").c_str(), 0755);
        setenv("TOLVO_NETWORK_PORTS_ROOT", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    }
    void TearDown() override {
        savedRoot.Restore();
        savedXdg.Restore();
        std::system(("rm -rf " + root).c_str());
    }
    void Write(const std::string& rel, const std::string& text) { std::ofstream(root + rel) << text; }
};

TEST_F(ConfigTree, TheUsersFileAddsAndWinsPerNumber) {
    Write(serial::net::SystemConfigFile(), "10 tcp://sys:1\n11 tcp://sys:2\nbroken\n");
    Write("/xdg/tolvo-serial-sample/network-ports", "11 rfc2217://user:3\n12 tcp://user:4\n");
    const NetworkConfig c = serial::net::LoadNetworkConfig();
    ASSERT_EQ(c.ports.size(), 3u);
    EXPECT_EQ(c.ports.at(10).host, "sys");
    EXPECT_EQ(c.ports.at(11).host, "user");
    EXPECT_EQ(c.ports.at(11).mode, Mode::Rfc2217);
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0].file, root + serial::net::SystemConfigFile());
    EXPECT_EQ(c.problems[0].line, 3);
}

// Past the size read, a line cut in two must not stand as a port with the
// first digits of its port number. The shifts put the cut at every place in a line.
TEST_F(ConfigTree, AFileTooLongIsReportedAndItsCutLineNotTaken) {
    const std::string line = "4 tcp://h:45678\n";
    for (std::size_t shift = 0; shift < line.size(); ++shift) {
        std::string text = "3 tcp://kept:1\n#" + std::string(shift, '#') + "\n";
        while (text.size() < 300 * 1024) text += line;
        Write("/xdg/tolvo-serial-sample/network-ports", text);
        const NetworkConfig c = serial::net::LoadNetworkConfig();
        EXPECT_EQ(c.ports.count(3), 1u);
        if (c.ports.count(4)) {
            EXPECT_EQ(c.ports.at(4).port, "45678") << "shift " << shift;
        }
        ASSERT_FALSE(c.problems.empty()) << "shift " << shift;
        EXPECT_EQ(c.problems.back().file, root + "/xdg/tolvo-serial-sample/network-ports");
    }
}

// A file that is there but cannot be read leaves its COM numbers to the
// fixed table's devices: said, so no one takes that device for the server.
TEST_F(ConfigTree, AFileThatCannotBeReadIsReported) {
    const std::string user = root + "/xdg/tolvo-serial-sample/network-ports";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a directory", [&] { mkdir(user.c_str(), 0755); }},
        {"a fifo", [&] { mkfifo(user.c_str(), 0644); }},
        {"a symlink loop", [&] { symlink(user.c_str(), user.c_str()); }},
        // A regular file whose open succeeds and whose read fails (EIO).
        {"a file whose read fails", [&] { symlink("/proc/self/mem", user.c_str()); }},
    };
    for (const Case& c : cases) {
        std::system(("rm -rf " + user).c_str());
        c.make();
        const NetworkConfig config = serial::net::LoadNetworkConfig();
        ASSERT_EQ(config.problems.size(), 1u) << c.name;
        EXPECT_EQ(config.problems[0].file, user) << c.name;
    }
    std::system(("rm -rf " + user).c_str());
    EXPECT_TRUE(serial::net::LoadNetworkConfig().problems.empty()) << "a file that is not there is no problem";
}

}  // namespace
