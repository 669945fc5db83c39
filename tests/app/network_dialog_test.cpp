// SPDX-License-Identifier: MIT
// The real dialog on network ports: ser2net on 127.0.0.1 serving a pty, in
// telnet(rfc2217) and raw tcp modes, configured as COM 110 and 111.
#include "dialog_fixture.h"
#include "hanging_server.h"
#include "ser2net.h"

#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <set>

namespace {

using namespace dialog_test;
using namespace net_test;

class NetworkDialogTest : public DialogTest, public ::testing::WithParamInterface<const char*> {
protected:
    static constexpr int kNetCom = 110, kSameServerCom = 111;
    void SetUp() override {
        DialogTest::SetUp();
        port = FreePort();
        const bool telnet = std::string(GetParam()) == "rfc2217";
        const std::string url = std::string(telnet ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port);
        config.Write(std::to_string(kNetCom) + " " + url + "\n" + std::to_string(kSameServerCom) + " " + url + "\n");
        server = std::make_unique<Ser2net>(Ser2netYaml(telnet ? "telnet(rfc2217),tcp" : "tcp", port, pty.slavePath()),
                                           port);
        ASSERT_TRUE(server->ok()) << "ser2net did not start (is it installed?)";
    }
    ConfigDir config;
    int port = 0;
    std::unique_ptr<Ser2net> server;
};

TEST_P(NetworkDialogTest, ConnectSendAndReadAsOnALocalPort) {
    Connect(kNetCom);
    ASSERT_EQ(kOk, Status());
    SetChecks(true, 0x81);
    Click(dlg, ID_BTNOUTBYTE);
    EXPECT_EQ("IHA\r", pty.Receive(4));
    // Each send runs on a thread of its own; the next click waits for its end.
    ASSERT_TRUE(WaitActionEnded());
    EXPECT_EQ(kOk, Status());
    Get<wxSpinCtrl>(ID_SPNOUTBIT)->SetValue(5);
    Click(dlg, ID_BTNOUTBIT);
    EXPECT_EQ("IB@\r", pty.Receive(4));
    ASSERT_TRUE(WaitActionEnded());
    EXPECT_EQ(wxT("12\r"), ReadWithReply("12\r"));
}

TEST_P(NetworkDialogTest, APortHeldByAnotherClientCannotBeOpened) {
    // Another client (a second PC) has the port: ser2net says so and closes.
    HANDLE other = CreateFileA("\\\\.\\COM111", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    Connect(kNetCom);
    EXPECT_EQ(kCannotOpen, Status());
    EXPECT_EQ(-1, PortNum);
    CloseHandle(other);
    // Once it has let go, the same click connects.
    ASSERT_TRUE(WaitFor([&] {
        Connect(kNetCom);
        return Status() == kOk;
    }));
}

INSTANTIATE_TEST_SUITE_P(Modes, NetworkDialogTest, ::testing::Values("rfc2217", "raw"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

namespace {

using namespace dialog_test;
using namespace net_test;

struct HangCase {
    const char* name;
    HangingServer::Kind kind;
    const char* scheme;
    int connectTimeoutMs;
    bool letIn;  // the server lets the connect through while the dialog waits
    const wxString* status;  // at the end
};

const HangCase kHangCases[] = {
    // A long time-out, cut short by the server letting the connect in: raw
    // TCP opens then; the port works.
    {"syns_dropped_then_let_in", HangingServer::FullQueue, "tcp", 60000, true, &kOk},
    {"syns_dropped_until_the_time_out", HangingServer::FullQueue, "rfc2217", 3000, false, &kCannotOpen},
    {"negotiation_never_answered", HangingServer::Silent, "rfc2217", 3000, false, &kCannotOpen},
};

class NetworkOpenTest : public DialogTest, public ::testing::WithParamInterface<HangCase> {
protected:
    static constexpr int kNetCom = 112;
    void SetUp() override {
        DialogTest::SetUp();
        server = std::make_unique<HangingServer>(GetParam().kind);
        ASSERT_NE(0, server->port());
        config.Write(std::to_string(kNetCom) + " " + GetParam().scheme + "://127.0.0.1:" +
                     std::to_string(server->port()) + " connect-timeout=" +
                     std::to_string(GetParam().connectTimeoutMs) + "\n");
    }
    bool Waiting() {
        bool all = true;
        for (int id : {ID_BTNCONN, ID_SPNCOMPORT, ID_BTNOUTBIT, ID_BTNOUTBYTE, ID_BTNINBYTE})
            all = all && !dlg->FindWindow(id)->IsEnabled();
        return all;
    }
    bool NoneWaiting() {
        for (int id : {ID_BTNCONN, ID_SPNCOMPORT, ID_BTNOUTBIT, ID_BTNOUTBYTE, ID_BTNINBYTE})
            if (!dlg->FindWindow(id)->IsEnabled()) return false;
        return true;
    }
    ConfigDir config;
    std::unique_ptr<HangingServer> server;
};

TEST_P(NetworkOpenTest, TheButtonsWaitForTheOpenAndTheStatusTellsItsEnd) {
    // The last open failed: what it told must not stand for the next one.
    Connect(kMissingCom);
    ASSERT_EQ(kCannotOpen, Status());
    Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(kNetCom);
    Click(dlg, ID_BTNCONN);
    // The click is back while the server still hangs: the window is free
    // to draw and answer; the buttons are greyed, nothing is told yet.
    EXPECT_TRUE(Waiting());
    EXPECT_EQ(wxT("_"), Status());  // neutral: nothing is told of the port yet
    EXPECT_EQ(-1, PortNum);
    // A click that was queued before the buttons were greyed starts nothing
    // more; one on "Senden" finds no port.
    Click(dlg, ID_BTNCONN);
    Click(dlg, ID_BTNOUTBYTE);
    // The greyed COM number still takes a value set from outside (a screen
    // reader's set_current_value): the end shows the one that was opened.
    Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(7);
    Settle();
    EXPECT_TRUE(Waiting());
    int accepted = -1;
    if (GetParam().letIn) accepted = server->LetIn();
    ASSERT_TRUE(WaitActionEnded());
    EXPECT_TRUE(NoneWaiting());
    EXPECT_EQ(*GetParam().status, Status());
    EXPECT_EQ(kNetCom, Get<wxSpinCtrl>(ID_SPNCOMPORT)->GetValue());
    if (GetParam().status == &kOk) {
        ASSERT_EQ(kNetCom - 1, PortNum);
        ASSERT_GE(accepted, 0);
        SetChecks(true, 0x81);
        Click(dlg, ID_BTNOUTBYTE);
        std::string got;
        ASSERT_TRUE(WaitFor([&] {
            char b[16];
            const ssize_t n = recv(accepted, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) got.append(b, static_cast<size_t>(n));
            return got.size() >= 4;
        }));
        EXPECT_EQ("IHA\r", got);  // the queued "Senden" sent nothing before
    } else {
        EXPECT_EQ(-1, PortNum);
        EXPECT_TRUE(NoPortOpen());
    }
}

// Closed during a connect that hangs and during a negotiation that does,
// both with the longest time-out a user may set.
const HangCase kCloseCases[] = {
    {"during_the_connect", HangingServer::FullQueue, "tcp", 60000, false, nullptr},
    {"during_the_negotiation", HangingServer::Silent, "rfc2217", 60000, false, nullptr},
};

class NetworkCloseTest : public NetworkOpenTest {};

TEST_P(NetworkCloseTest, ClosingTheWindowMidOpenEndsItAndLeavesNothingBehind) {
    // The open's own thread, by its name: the toolkit may start threads of
    // its own at any time.
    auto openThreads = [] {
        int n = 0;
        for (const std::string& t : Entries("/proc/self/task")) {
            std::ifstream comm("/proc/self/task/" + t + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == kActionThreadName;
        }
        return n;
    };
    ASSERT_EQ(0, openThreads());
    const int descriptors = OpenSocketsAndEventfds();
    Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(kNetCom);
    Click(dlg, ID_BTNCONN);
    // The open is under way on its own thread, its socket made.
    ASSERT_TRUE(WaitFor([&] { return openThreads() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return OpenSocketsAndEventfds() >= descriptors + 2; }));
    dlg->Close(true);
    // At once, not after the time-out: no thread, socket or eventfd of the
    // open is left, and nothing holds a port.
    // Its thread is joined by then; it leaves /proc/self/task a moment
    // later (at once natively, visibly later under an emulator), well
    // within a bound far below the open's 60 s time-out. One left stays.
    EXPECT_TRUE(WaitFor([&] { return openThreads() == 0; })) << "the open's thread is left";
    EXPECT_EQ(descriptors, OpenSocketsAndEventfds());
    EXPECT_EQ(-1, PortNum);
    EXPECT_TRUE(NoPortOpen());
    char lockDir[PATH_MAX];
    if (realpath("/var/lock", lockDir)) {
        for (const std::string& name : Entries(lockDir)) EXPECT_NE(0u, name.rfind("LCK..", 0)) << name;
    }
    Settle();
    EXPECT_FALSE(IsTopLevel(dlg));
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkOpenTest, ::testing::ValuesIn(kHangCases),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Servers, NetworkCloseTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
