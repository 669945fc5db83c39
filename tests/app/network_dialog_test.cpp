// SPDX-License-Identifier: MIT
// The real dialog on network ports: ser2net on 127.0.0.1 serving a pty, in
// telnet(rfc2217) and raw tcp modes, configured as COM 110 and 111.
#include "dialog_fixture.h"
#include "ser2net.h"

#include <gtest/gtest.h>
#include <memory>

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
    Get<wxSpinCtrl>(ID_SPNOUTBIT)->SetValue(5);
    Click(dlg, ID_BTNOUTBIT);
    EXPECT_EQ("IB@\r", pty.Receive(4));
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
