// SPDX-License-Identifier: MIT
// A network port's open cut short from another thread, through the port
// table as the dialog's background open makes it: against servers on
// 127.0.0.1 whose connect, TLS handshake or negotiation hangs, with the
// longest connect time-out a user may set. It ends at once and leaves no
// socket, eventfd, thread or open port behind. And the open goes by the one
// answer to what the port is that decided where it runs.
#include "BackgroundAction.h"
#include "ComTools.h"
#include "ModuleActions.h"
#include "device_names.h"
#include "hanging_server.h"
#include "net_port.h"
#include "port_resolver.h"
#include "pty_pair.h"
#include "ser2net.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace net_test;

constexpr int kCom = 115;

struct CancelCase {
    const char* name;
    HangingServer::Kind kind;
    const char* scheme;
    const char* host;
};

const CancelCase kCases[] = {
    {"connect", HangingServer::FullQueue, "tcp", "127.0.0.1"},
    {"connect_rfc2217", HangingServer::FullQueue, "rfc2217", "127.0.0.1"},
    {"negotiation", HangingServer::Silent, "rfc2217", "127.0.0.1"},
    {"tls_handshake", HangingServer::Silent, "rfc2217+tls", "127.0.0.1"},
    // A name is looked up on a thread of its own, waited for beside the cancel.
    {"named_host", HangingServer::Silent, "rfc2217", "localhost"},
};

class OpenCancelTest : public ::testing::TestWithParam<CancelCase> {
protected:
    void SetUp() override {
        server = std::make_unique<HangingServer>(GetParam().kind);
        ASSERT_NE(0, server->port());
        config.Write(std::to_string(kCom) + " " + GetParam().scheme + "://" + GetParam().host + ":" +
                     std::to_string(server->port()) + " connect-timeout=60000\n");
        threads = Entries("/proc/self/task");
        descriptors = OpenSocketsAndEventfds();
    }
    std::size_t ThreadsMore() {
        std::set<std::string> now = Entries("/proc/self/task");
        for (const std::string& t : threads) now.erase(t);
        return now.size();
    }
    // At once; but a name's look-up that the resolver still makes outlives
    // the open with its thread and descriptors (localhost is answered at
    // once, so they are gone soon after).
    void ExpectNothingLeft() {
        for (unsigned int i = 0; i < 128; ++i) EXPECT_EQ(0, ComClose(i)) << "COM " << i + 1 << " is open";
        if (std::string(GetParam().host) != "127.0.0.1") {
            EXPECT_TRUE(WaitFor([&] { return ThreadsMore() == 0 && OpenSocketsAndEventfds() == descriptors; }));
            return;
        }
        // A joined thread leaves /proc/self/task a moment after the join
        // returns (the kernel reaps it after waking the joiner), which under
        // an emulator is long enough to be seen; one left behind stays. The
        // bound is well below the open's 60 s time-out.
        EXPECT_TRUE(WaitFor([&] { return ThreadsMore() == 0; })) << ThreadsMore() << " threads left";
        EXPECT_EQ(descriptors, OpenSocketsAndEventfds());
    }
    ConfigDir config;
    std::unique_ptr<HangingServer> server;
    std::set<std::string> threads;
    int descriptors = 0;
};

TEST_P(OpenCancelTest, StoppedMidOpenItEndsAndLeavesNothing) {
    const PortAnswer answer(kCom);
    ASSERT_TRUE(answer.MayTakeLong());
    bool ended = false;
    {
        BackgroundAction open;
        ASSERT_TRUE(StartOpen(open, answer, [&] { ended = true; }));
        // Under way: its thread and its socket are there.
        ASSERT_TRUE(WaitFor([&] { return ThreadsMore() > 0; }));
        ASSERT_TRUE(WaitFor([&] { return OpenSocketsAndEventfds() >= descriptors + 2; }));
        // Stopped from a thread of its own, so that a Stop that waits for
        // the 60 s time-out is told as such.
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            open.Stop();
            stopped = true;
        });
        EXPECT_TRUE(WaitFor([&] { return stopped.load(); })) << "Stop waits for the open's time-out";
        stopper.join();
        EXPECT_FALSE(open.Running());
    }
    EXPECT_FALSE(ended) << "a stopped open is not told as ended";
    ExpectNothingLeft();
}

TEST_P(OpenCancelTest, AnOpenAlreadyCutShortFailsAndSaysSo) {
    const int cancel = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    serial::net::SetOpenCancel(cancel);
    const bool opened = OpenModulePort(kCom - 1);
    const std::string why = serial::net::LastOpenFailure();
    serial::net::SetOpenCancel(-1);
    close(cancel);
    EXPECT_FALSE(opened);
    EXPECT_NE(std::string::npos, why.find("cut short")) << why;
    ExpectNothingLeft();
}

// Cut short while the server is silent in the negotiation: that wait ends
// as the others do and says so, not as the time-out it did not reach.
TEST(OpenCancelNegotiation, ANegotiationCutShortSaysSo) {
    HangingServer server(HangingServer::Silent);
    ASSERT_NE(0, server.port());
    ConfigDir config;
    config.Write(std::to_string(kCom) + " rfc2217://127.0.0.1:" + std::to_string(server.port()) +
                 " connect-timeout=60000\n");
    const int cancel = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    serial::net::SetOpenCancel(cancel);
    // Once the connection is in the server's queue, the open is negotiating.
    std::thread canceller([&] {
        pollfd p{server.listener(), POLLIN, 0};
        if (poll(&p, 1, 60000) == 1) eventfd_write(cancel, 1);
    });
    const bool opened = OpenModulePort(kCom - 1);
    const std::string why = serial::net::LastOpenFailure();
    canceller.join();
    serial::net::SetOpenCancel(-1);
    close(cancel);
    EXPECT_FALSE(opened);
    EXPECT_NE(std::string::npos, why.find("the open was cut short")) << why;
    EXPECT_EQ(std::string::npos, why.find("no answer")) << why;
}

INSTANTIATE_TEST_SUITE_P(Hangs, OpenCancelTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A listening socket on 127.0.0.1 that accepts nothing by itself: the kernel
// completes a connect to it, and Connected tells whether one came.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    bool Connected() {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
        return c >= 0;
    }
    int port = 0;

private:
    int fd_ = -1;
};

// What a COM number is is looked up once, and the open goes by that answer,
// here or on the background open's thread, though the configuration file
// changed between the two: a network port is still connected to, a tty
// still opened as one (its number's pty).
TEST(OneAnswer, TheOpenGoesWhereTheAnswerSaidThoughTheFileChangedSince) {
    struct Case {
        const char* name;
        bool network;     // what the answer said: a network port, else the tty
        bool background;  // opened by StartOpen, else by ConnectModule
    };
    const Case cases[] = {
        {"a network port, then a tty; opened here", true, false},
        {"a network port, then a tty; opened on its thread", true, true},
        {"a tty, then a network port; opened here", false, false},
    };
    for (const Case& c : cases) {
        ConfigDir config;
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
        Listener server;
        ASSERT_NE(0, server.port);
        const std::string line = std::to_string(kCom) + " tcp://127.0.0.1:" + std::to_string(server.port) +
                                 " greeting-wait=0\n";
        config.Write(c.network ? line : "");
        const PortAnswer answer(kCom);
        EXPECT_EQ(c.network, answer.MayTakeLong()) << c.name;
        config.Write(c.network ? "" : line);
        // The change is seen by whoever asks afresh.
        ASSERT_EQ(!c.network, static_cast<bool>(serial::posix::NetworkPortOf(kCom))) << c.name;
        bool opened = false;
        if (c.background) {
            std::atomic<bool> ended{false};
            BackgroundAction open;
            ASSERT_TRUE(StartOpen(open, answer, [&] { ended = true; })) << c.name;
            ASSERT_TRUE(WaitFor([&] { return ended.load(); })) << c.name;
            opened = open.Finish();
            ComClose(kCom - 1);
        } else {
            opened = ConnectModule(answer);
            ReleaseModulePort();
        }
        EXPECT_TRUE(opened) << c.name << ": " << serial::net::LastOpenFailure();
        EXPECT_EQ(c.network, server.Connected()) << c.name;
        ComExit();
        serial::tty::OverrideDevicePath(kCom, nullptr);
    }
}

}  // namespace
