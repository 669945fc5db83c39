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

using netports::Mode;
using netports::NetworkConfig;
using netports::ParseNetworkPorts;

TEST(NetworkConfig, GoodLinesGiveTheirPorts) {
    NetworkConfig c;
    ParseNetworkPorts("# lab\n"
                      "100 rfc2217://pi-lab-3:2001 connect-timeout=1500   # the cabinet\n"
                      "\n"
                      "  7\ttcp://192.168.1.20:4001 greeting-wait=0\r\n"
                      "128 rfc2217://[fe80::1]:23/\n"
                      "1 tcp+tls://host.example:5000 ca=/etc/ca.pem cert=/c.pem key=/k.pem\n",
                      "f", c);
    EXPECT_TRUE(c.problems.empty());
    ASSERT_EQ(c.ports.size(), 4u);
    const auto& a = c.ports.at(100);
    EXPECT_EQ(a.mode, Mode::Rfc2217);
    EXPECT_EQ(a.host, "pi-lab-3");
    EXPECT_EQ(a.port, "2001");
    EXPECT_EQ(a.connectTimeoutMs, 1500);
    EXPECT_EQ(a.line, 2);
    EXPECT_EQ(c.ports.at(7).mode, Mode::RawTcp);
    EXPECT_EQ(c.ports.at(7).greetingWaitMs, 0);
    EXPECT_EQ(c.ports.at(128).host, "fe80::1");
    EXPECT_EQ(netports::HostAndPort(c.ports.at(128)), "[fe80::1]:23");
    EXPECT_TRUE(c.ports.at(1).tls);
    EXPECT_EQ(c.ports.at(1).ca, "/etc/ca.pem");
    EXPECT_EQ(netports::ModeName(c.ports.at(1)), "raw TCP+TLS");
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
        mkdir((root + "/etc").c_str(), 0755);
        mkdir((root + "/etc/tolvo-serial-sample").c_str(), 0755);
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
    Write("/etc/tolvo-serial-sample/network-ports", "10 tcp://sys:1\n11 tcp://sys:2\nbroken\n");
    Write("/xdg/tolvo-serial-sample/network-ports", "11 rfc2217://user:3\n12 tcp://user:4\n");
    const NetworkConfig c = netports::LoadNetworkConfig();
    ASSERT_EQ(c.ports.size(), 3u);
    EXPECT_EQ(c.ports.at(10).host, "sys");
    EXPECT_EQ(c.ports.at(11).host, "user");
    EXPECT_EQ(c.ports.at(11).mode, Mode::Rfc2217);
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0].file, root + "/etc/tolvo-serial-sample/network-ports");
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
        const NetworkConfig c = netports::LoadNetworkConfig();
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
    };
    for (const Case& c : cases) {
        std::system(("rm -rf " + user).c_str());
        c.make();
        const NetworkConfig config = netports::LoadNetworkConfig();
        ASSERT_EQ(config.problems.size(), 1u) << c.name;
        EXPECT_EQ(config.problems[0].file, user) << c.name;
    }
    std::system(("rm -rf " + user).c_str());
    EXPECT_TRUE(netports::LoadNetworkConfig().problems.empty()) << "a file that is not there is no problem";
}

TEST_F(ConfigTree, AChangedFileIsReadAgain) {
    netports::NetworkPort p;
    EXPECT_FALSE(netports::ConfiguredPort(20, p));
    Write("/xdg/tolvo-serial-sample/network-ports", "20 tcp://first:1\n");
    ASSERT_TRUE(netports::ConfiguredPort(20, p));
    EXPECT_EQ(p.host, "first");
    Write("/xdg/tolvo-serial-sample/network-ports", "20 tcp://second-one:1\n");
    ASSERT_TRUE(netports::ConfiguredPort(20, p));
    EXPECT_EQ(p.host, "second-one");
    unlink((root + "/xdg/tolvo-serial-sample/network-ports").c_str());
    EXPECT_FALSE(netports::ConfiguredPort(20, p));
}

}  // namespace
