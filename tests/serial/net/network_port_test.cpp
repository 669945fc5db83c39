// SPDX-License-Identifier: MIT
// Network ports through the port table, as "Verbinden", "Senden" and "Lesen"
// use them: against Debian's ser2net serving a pty whose far end plays the
// module, in telnet(rfc2217) and raw tcp modes, and against small hostile
// servers of our own. 127.0.0.1 only.
#include "ComTools.h"
#include "ModuleActions.h"
#include "net_port.h"
#include "win32_serial.h"

#include <openssl/ssl.h>
#include "pty_pair.h"
#include "ser2net.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace net_test;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The module on the pty's master side: logs what it gets, answers each I CR.
class Module {
public:
    explicit Module(PtyPair& pty, Bytes reply) : pty_(pty), reply_(std::move(reply)), thread_([this] { Run(); }) {}
    ~Module() {
        stop_ = true;
        thread_.join();
    }
    Bytes Got() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }
    void Say(const Bytes& b) { (void)!write(pty_.master(), b.data(), b.size()); }
    std::atomic<int> requests{0};

private:
    void Run() {
        Bytes frame;
        while (!stop_) {
            pollfd p{pty_.master(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            unsigned char buf[512];
            const ssize_t r = read(pty_.master(), buf, sizeof buf);
            if (r <= 0) continue;
            std::lock_guard<std::mutex> l(m_);
            for (ssize_t k = 0; k < r; ++k) {
                got_.push_back(buf[k]);
                if (buf[k] != '\r') {
                    frame.push_back(buf[k]);
                    continue;
                }
                if (frame == Bytes{'I'}) {
                    Bytes answer = reply_;
                    answer.push_back('\r');
                    (void)!write(pty_.master(), answer.data(), answer.size());
                    ++requests;
                }
                frame.clear();
            }
        }
    }
    PtyPair& pty_;
    Bytes reply_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Bytes got_;
    std::thread thread_;
};

constexpr int kBaud = 9600;
// COM 100 and 101 are the network ports; the index is one less.
constexpr unsigned kFirst = 99, kSecond = 100;

bool Open(unsigned index) { return ComOpen(index, kBaud, 0, 0, 1) == 1; }

struct Mode {
    const char* name;
    const char* accepter;  // ser2net's
    const char* scheme;    // ours
};
const Mode kModes[] = {{"rfc2217", "telnet(rfc2217),tcp", "rfc2217"}, {"raw", "tcp", "tcp"}};

class AgainstSer2net : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        port = FreePort();
        const std::string yaml = Ser2netYaml(GetParam().accepter, port, pty.slavePath());
        config.Write("100 " + std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(port) + "\n101 " +
                     GetParam().scheme + "://127.0.0.1:" + std::to_string(port) + "\n");
        server = std::make_unique<Ser2net>(yaml, port);
        ASSERT_TRUE(server->ok()) << "ser2net did not start (is it installed?)";
    }
    void TearDown() override { ComExit(); }
    ConfigDir config;
    PtyPair pty;
    int port = 0;
    std::unique_ptr<Ser2net> server;
};

TEST_P(AgainstSer2net, SendAndReadAsTheDialogDoes) {
    Module module(pty, {'E', '1', '2', '3'});
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    const OutSent byte = SendOutByte(kFirst, true, 0xA5);
    EXPECT_EQ(byte.written, static_cast<int>(byte.frame.size()));
    const OutSent bit = SendOutBit(kFirst, 3);
    EXPECT_EQ(bit.written, static_cast<int>(bit.frame.size()));
    const InputReply r = ReadInputs(kFirst);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.text, "E123\r");
    Bytes want(byte.frame.begin(), byte.frame.end());
    want.insert(want.end(), bit.frame.begin(), bit.frame.end());
    want.push_back('I');
    want.push_back('\r');
    ASSERT_TRUE(WaitFor([&] { return module.Got().size() >= want.size(); }));
    EXPECT_EQ(module.Got(), want);
}

TEST_P(AgainstSer2net, IacBytesPassBothWaysOnce) {
    Module module(pty, {});
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    const Bytes frame = {0xFF, 'O', 0xFF, 0xFF, '\r'};
    EXPECT_EQ(ComWrite(kFirst, frame.data(), static_cast<int>(frame.size())), 5);
    ASSERT_TRUE(WaitFor([&] { return module.Got().size() >= frame.size(); }));
    EXPECT_EQ(module.Got(), frame);
    module.Say({0xFF, 'E', 0xFF, '\r'});
    ASSERT_TRUE(WaitFor([&] { return ComGetReadCount(kFirst) >= 4; }));
    unsigned char got[16];
    EXPECT_EQ(ComRead(kFirst, got, sizeof got), 4);
    EXPECT_EQ(Bytes(got, got + 4), (Bytes{0xFF, 'E', 0xFF, '\r'}));
}

TEST_P(AgainstSer2net, ASecondClientIsRefusedAndItsBannerNeverRead) {
    Module module(pty, {'E', '1'});
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    EXPECT_FALSE(Open(kSecond));
    EXPECT_NE(serial::net::LastOpenFailure().find("held by another client of 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << serial::net::LastOpenFailure();
    const InputReply r = ReadInputs(kFirst);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.text, "E1\r");
}

TEST_P(AgainstSer2net, AServerKilledMidSessionFailsTheNextCallsAtOnce) {
    Module module(pty, {'E', '1'});
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    ASSERT_TRUE(ReadInputs(kFirst).replied);
    server->Kill();
    const auto start = Clock::now();
    const OutSent sent = SendOutBit(kFirst, 1);
    EXPECT_EQ(sent.written, 0);
    EXPECT_FALSE(ReadInputs(kFirst).replied);
    EXPECT_EQ(ComRead(kFirst), -1);
    // Not a time-out that ran out: the calls fail on what the socket says.
    EXPECT_LT(MsSince(start), 5000.0);
}

// The module's reply to an earlier request, still on its way when "Lesen"
// is clicked, is never shown as the answer to this one. ser2net's chardelay
// (its wait to gather characters into one packet) is off: bytes it holds
// back are out of reach of its purge (docs/network-ports.md says so).
// RFC 2217 only: raw TCP has no purge of the server's buffer.
class AgainstSer2netRfc2217 : public AgainstSer2net {};

TEST_P(AgainstSer2netRfc2217, AStaleReplyBeforeTheClickIsNeverShown) {
    Module module(pty, {'F', 'R', 'E', 'S', 'H'});
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    for (int round = 0; round < 30; ++round) {
        module.Say({'S', 'T', 'A', 'L', 'E', '\r'});
        const InputReply r = ReadInputs(kFirst, 100);
        ASSERT_TRUE(r.replied) << round;
        ASSERT_EQ(r.text, "FRESH\r") << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AgainstSer2net, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Modes, AgainstSer2netRfc2217, ::testing::Values(kModes[0]),
                         [](const auto& info) { return std::string(info.param.name); });

// Certificates made for the test: a CA, server certificates it signed for
// 127.0.0.1 and for localhost (in the subjectAltName, or the CN only), a
// client certificate it signed, and another CA with a client certificate
// of its own.
class TestCertificates {
public:
    TestCertificates() {
        char tmpl[] = "/tmp/netport-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string d = dir;
        const std::string script =
            "cd " + d + " && " +
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile san.ext && "
            // For localhost: named in the subjectAltName, or in the CN alone.
            "openssl req -newkey rsa:2048 -nodes -keyout dns.key -out dns.csr -subj /CN=localhost && "
            "printf 'subjectAltName=DNS:localhost\\n' > dns.ext && "
            "openssl x509 -req -in dns.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out dns.pem -days 2 "
            "-extfile dns.ext && "
            "openssl req -newkey rsa:2048 -nodes -keyout cn.key -out cn.csr -subj /CN=localhost && "
            "openssl x509 -req -in cn.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cn.pem -days 2 && "
            // Ours as a client: of the CA the server trusts, and of another.
            "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client && "
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
            "openssl req -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.csr -subj /CN=stranger && "
            "openssl x509 -req -in stranger.csr -CA other.pem -CAkey other.key -CAcreateserial -out stranger.pem "
            "-days 2 && chmod 600 *.key";
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    ~TestCertificates() { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
    bool ok = false;
};

struct TlsCase {
    const char* name;
    const char* accepter;  // ser2net's, before ssl(...)
    const char* scheme;
};
const TlsCase kTlsModes[] = {{"rfc2217", "telnet(rfc2217),", "rfc2217+tls"}, {"raw", "", "tcp+tls"}};

class AgainstSer2netTls : public ::testing::TestWithParam<TlsCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(certs.ok) << "openssl could not make the test's certificates";
        port = FreePort();
        const std::string accepter = std::string(GetParam().accepter) + "ssl(key=" + certs.dir +
                                     "/server.key,cert=" + certs.dir + "/server.pem),tcp";
        const std::string url = std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(port);
        config.Write("100 " + url + " ca=" + certs.dir + "/ca.pem\n101 " + url + " ca=" + certs.dir + "/other.pem\n");
        server = std::make_unique<Ser2net>(Ser2netYaml(accepter, port, pty.slavePath()), port);
        ASSERT_TRUE(server->ok()) << "ser2net did not start";
    }
    void TearDown() override { ComExit(); }
    ConfigDir config;
    TestCertificates certs;
    PtyPair pty;
    int port = 0;
    std::unique_ptr<Ser2net> server;
};

TEST_P(AgainstSer2netTls, TheServersCertificateCheckedConnectsAndWorks) {
    Module module(pty, {'E', '5'});
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    const OutSent bit = SendOutBit(kFirst, 2);
    EXPECT_EQ(bit.written, 4);
    const InputReply r = ReadInputs(kFirst);
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.text, "E5\r");
}

TEST_P(AgainstSer2netTls, ACertificateOfAnotherCaIsRefusedWithAClearMessage) {
    Module module(pty, {'E', '5'});
    EXPECT_FALSE(Open(kSecond));
    const std::string why = serial::net::LastOpenFailure();
    EXPECT_NE(why.find("certificate was refused"), std::string::npos) << why;
    // Nothing reached the module over a connection that was refused.
    EXPECT_TRUE(module.Got().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, AgainstSer2netTls, ::testing::ValuesIn(kTlsModes),
                         [](const auto& info) { return std::string(info.param.name); });

// A server of the test's own: accepts one client and runs `play` on it.
class Hostile {
public:
    explicit Hostile(std::function<void(int)> play) : play_(std::move(play)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            client_ = c;
            play_(c);
        });
    }
    ~Hostile() {
        stop = true;
        shutdown(listen_, SHUT_RDWR);
        if (client_ >= 0) shutdown(client_, SHUT_RDWR);
        thread_.join();
        if (client_ >= 0) close(client_);
        close(listen_);
    }
    int port = 0;
    std::atomic<bool> stop{false};

private:
    std::function<void(int)> play_;
    int listen_ = -1;
    std::atomic<int> client_{-1};
    std::thread thread_;
};

class AgainstHostile : public ::testing::Test {
protected:
    void Configure(int port, const std::string& settings = "connect-timeout=400 reply-timeout=200") {
        config.Write("100 rfc2217://127.0.0.1:" + std::to_string(port) + " " + settings + "\n");
    }
    void TearDown() override { ComExit(); }
    ConfigDir config;
};

TEST_F(AgainstHostile, OurServerAnsweringEverythingOpensAndReads) {
    Hostile h([&](int fd) { Serve(fd, h.stop); });
    Configure(h.port);
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    EXPECT_TRUE(serial::net::LastUnconfirmedSettings().empty()) << serial::net::LastUnconfirmedSettings();
    const InputReply r = ReadInputs(kFirst);
    EXPECT_TRUE(r.replied);
    EXPECT_EQ(r.text, "E7\r");
}

TEST_F(AgainstHostile, ASilentServerFailsTheOpenWithinTheTimeOut) {
    Hostile h([&](int) { WaitFor([&] { return h.stop.load(); }, 60000); });
    Configure(h.port);
    const auto start = Clock::now();
    EXPECT_FALSE(Open(kFirst));
    EXPECT_GE(MsSince(start), 390.0);
    EXPECT_LT(MsSince(start), 3000.0);
    EXPECT_NE(serial::net::LastOpenFailure().find("no answer"), std::string::npos) << serial::net::LastOpenFailure();
}

// A server that refuses COM-PORT-OPTION one way and leaves the other
// unanswered is no RFC 2217 server: told so within the reply time-out, not
// after the connect time-out as one that did not answer.
TEST_F(AgainstHostile, ComPortRefusedOneWayFailsAtOnceAndIsNamed) {
    const Bytes refusals[] = {{255, 252, 44}, {255, 254, 44}};  // WONT, DONT
    for (const Bytes& refusal : refusals) {
        ComExit();
        Hostile h([&](int fd) {
            Send(fd, refusal);
            WaitFor([&] { return h.stop.load(); }, 60000);
        });
        Configure(h.port, "connect-timeout=20000 reply-timeout=200");
        const auto start = Clock::now();
        EXPECT_FALSE(Open(kFirst));
        EXPECT_LT(MsSince(start), 10000.0) << int(refusal[1]);
        EXPECT_NE(serial::net::LastOpenFailure().find("refused the COM port option"), std::string::npos)
            << int(refusal[1]) << ": " << serial::net::LastOpenFailure();
    }
}

// A server that refuses it one way and agrees the other serves us.
TEST_F(AgainstHostile, ComPortRefusedOneWayAndAgreedTheOtherOpens) {
    Hostile h([&](int fd) {
        Send(fd, {255, 252, 44});
        Serve(fd, h.stop);
    });
    Configure(h.port);
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    EXPECT_EQ(ReadInputs(kFirst).text, "E7\r");
}

TEST_F(AgainstHostile, ABannerBeforeTheNegotiationIsNeverData) {
    Hostile h([&](int fd) {
        Send(fd, {'W', 'e', 'l', 'c', 'o', 'm', 'e', ' ', 'E', '9', '\r', '\n'});
        Serve(fd, h.stop);
    });
    Configure(h.port);
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    EXPECT_EQ(ComGetReadCount(kFirst), 0);
    const InputReply r = ReadInputs(kFirst);
    EXPECT_EQ(r.text, "E7\r");
}

TEST_F(AgainstHostile, ABannerThenCloseIsAPortInUse) {
    Hostile h([&](int fd) {
        Send(fd, {255, 253, 44, 'P', 'o', 'r', 't', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\x1b', '[', '2', 'J', '\r', '\n'});
        shutdown(fd, SHUT_RDWR);
    });
    Configure(h.port);
    EXPECT_FALSE(Open(kFirst));
    const std::string why = serial::net::LastOpenFailure();
    EXPECT_NE(why.find("held by another client of 127.0.0.1:"), std::string::npos) << why;
    EXPECT_EQ(why.find('\x1b'), std::string::npos) << "the server's text reaches a terminal unescaped";
}

TEST_F(AgainstHostile, AConnectionClosedAfterTheGreetingFailsTheOpen) {
    Hostile h([&](int fd) {
        Send(fd, {255, 253, 44});
        shutdown(fd, SHUT_RDWR);
    });
    Configure(h.port);
    EXPECT_FALSE(Open(kFirst));
}

TEST_F(AgainstHostile, AnEndlessWillWontLoopEndsTheOpen) {
    Hostile h([&](int fd) {
        while (!h.stop) {
            Bytes loop;
            for (int i = 0; i < 200; ++i) loop.insert(loop.end(), {255, 251, 0, 255, 252, 0, 255, 251, 44, 255, 252, 44});
            if (send(fd, loop.data(), loop.size(), MSG_NOSIGNAL) < 0) return;
            unsigned char sink[4096];
            while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    });
    Configure(h.port);
    const auto start = Clock::now();
    EXPECT_FALSE(Open(kFirst));
    EXPECT_LT(MsSince(start), 5000.0);
}

TEST_F(AgainstHostile, AnIacFloodNeitherHangsNorShowsAnything) {
    Hostile h([&](int fd) {
        Send(fd, {255, 253, 44});
        Bytes flood(64 * 1024, 255);
        for (std::size_t k = 1; k < flood.size(); k += 2) flood[k] = 241;  // IAC NOP
        while (!h.stop)
            if (send(fd, flood.data(), flood.size(), MSG_NOSIGNAL) < 0) return;
    });
    Configure(h.port);
    // The purge at open goes unanswered: named, and the open goes on.
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    const InputReply r = ReadInputs(kFirst);
    EXPECT_FALSE(r.replied);
    EXPECT_EQ(ComGetReadCount(kFirst), 0);
}

TEST_F(AgainstHostile, AHugeSubnegotiationIsDroppedAndTheRestServed) {
    Hostile h([&](int fd) {
        Bytes huge = {255, 250, 44, 101};
        huge.insert(huge.end(), 1 << 20, 'x');
        huge.insert(huge.end(), {255, 240});
        Send(fd, huge);
        Serve(fd, h.stop);
    });
    Configure(h.port, "connect-timeout=5000 reply-timeout=2000");
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    EXPECT_EQ(ComGetReadCount(kFirst), 0);
    EXPECT_EQ(ReadInputs(kFirst).text, "E7\r");
}

TEST_F(AgainstHostile, ASlowServerIsWaitedForWithinTheTimeOutOnly) {
    for (const bool enoughTime : {true, false}) {
        ComExit();
        Hostile h([&](int fd) {
            WaitFor([&] { return h.stop.load(); }, 1500);
            Serve(fd, h.stop);
        });
        Configure(h.port, enoughTime ? "connect-timeout=6000 reply-timeout=1000" : "connect-timeout=800");
        EXPECT_EQ(Open(kFirst), enoughTime) << serial::net::LastOpenFailure();
        if (enoughTime) {
            EXPECT_EQ(ReadInputs(kFirst).text, "E7\r");
        }
    }
}

// A server that answers a line setting with another value refuses it: the
// open fails, and says which setting, as the CLI's failure line shows it.
TEST_F(AgainstHostile, ASettingAnsweredWithAnotherValueFailsTheOpenAndIsNamed) {
    struct Case {
        unsigned char command;
        Bytes answer;
        const char* named;
    };
    const Case cases[] = {
        {1, {0, 0, 0x4b, 0}, "baud rate"},  // 19200
        {1, {0x25, 0x80}, "baud rate"},     // two bytes of four
        {2, {7}, "data bits"},
        {3, {3}, "parity"},
        {4, {2}, "stop bits"},
    };
    for (const Case& c : cases) {
        ComExit();
        Hostile h([&](int fd) {
            Serve(fd, h.stop, true, [&](unsigned char command, Bytes& value) {
                if (command == c.command) value = c.answer;
            });
        });
        Configure(h.port);
        EXPECT_FALSE(Open(kFirst)) << c.named;
        const std::string why = serial::net::LastOpenFailure();
        EXPECT_NE(why.find("127.0.0.1:" + std::to_string(h.port)), std::string::npos) << c.named << ": " << why;
        EXPECT_NE(why.find(c.named), std::string::npos) << c.named << ": " << why;
    }
}

// An answer of the wrong length is a broken answer, not a missing one: the
// open fails and names it, as for another value. A setting left unanswered
// still degrades as documented: the open goes on and names it unconfirmed.
TEST_F(AgainstHostile, ASettingsAnswerOfTheWrongLengthFailsTheOpenNoAnswerDegrades) {
    struct Case {
        const char* name;
        unsigned char command;
        bool answered;
        Bytes answer;
        bool opens;
        const char* told;  // in the open's failure, or in what it left unconfirmed when it opens
    };
    const Case cases[] = {
        {"baud rate of five bytes", 1, true, {0, 0, 0x25, 0x80, 0}, false,
         "its answer to the baud rate was malformed (5 bytes, not 4)"},
        {"baud rate of no bytes", 1, true, {}, false,
         "its answer to the baud rate was malformed (0 bytes, not 4)"},
        {"data bits of two bytes", 2, true, {8, 8}, false,
         "its answer to the data bits was malformed (2 bytes, not 1)"},
        {"stop bits of six bytes", 4, true, {1, 1, 1, 1, 1, 1}, false,
         "its answer to the stop bits was malformed (6 bytes, not 1)"},
        {"SET-CONTROL of five bytes", 5, true, {1, 1, 1, 1, 1}, false,
         "asked for no flow control, it answered a value not of one byte"},
        {"baud rate unanswered", 1, false, {}, true, "baud rate"},
        {"parity unanswered", 3, false, {}, true, "parity"},
    };
    for (const Case& c : cases) {
        ComExit();
        Hostile h([&](int fd) {
            Serve(
                fd, h.stop, true,
                [&](unsigned char command, Bytes& value) {
                    if (command == c.command) value = c.answer;
                },
                [&](unsigned char command) { return !c.answered && command == c.command; });
        });
        Configure(h.port);
        const bool opened = Open(kFirst);
        const std::string why = serial::net::LastOpenFailure();
        if (c.opens) {
            EXPECT_TRUE(opened) << c.name << ": " << why;
            const std::string unconfirmed = serial::net::LastUnconfirmedSettings();
            EXPECT_NE(unconfirmed.find(c.told), std::string::npos) << c.name << ": " << unconfirmed;
            continue;
        }
        EXPECT_FALSE(opened) << c.name;
        EXPECT_NE(why.find("127.0.0.1:" + std::to_string(h.port) + " refused the line settings: " + c.told),
                  std::string::npos)
            << c.name << ": " << why;
        EXPECT_EQ(serial::net::LastOpenState(), serial::posix::PortState::RefusedByServer) << c.name;
    }
}

int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Opens and closes, good and failed, in every way a server lets them end,
// leave no descriptor and no handle behind.
TEST_F(AgainstHostile, ManyOpensAndClosesLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(int, const std::atomic<bool>&)> play;
        bool opens;
    };
    const Case cases[] = {
        {"served", [](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); }, true},
        {"closed after the greeting", [](int fd, const std::atomic<bool>&) {
             Send(fd, {255, 253, 44});
             shutdown(fd, SHUT_RDWR);
         }, false},
        {"refused COM-PORT", [](int fd, const std::atomic<bool>& stop) {
             Send(fd, {255, 254, 44, 255, 252, 44});
             WaitFor([&] { return stop.load(); }, 60000);
         }, false},
    };
    const int before = OpenFds();
    for (const Case& c : cases) {
        for (int i = 0; i < 333; ++i) {
            Hostile h([&](int fd) { c.play(fd, h.stop); });
            Configure(h.port);
            ASSERT_EQ(Open(kFirst), c.opens) << c.name << " #" << i << ": " << serial::net::LastOpenFailure();
            ComClose(kFirst);
        }
    }
    EXPECT_EQ(OpenFds(), before);
}

TEST_F(AgainstHostile, NoServerOnThePortFailsAtOnce) {
    Configure(FreePort());
    EXPECT_FALSE(Open(kFirst));
    EXPECT_NE(serial::net::LastOpenFailure().find("refused"), std::string::npos) << serial::net::LastOpenFailure();
}


// The dialog's line settings (9600 8N1, DTR and RTS on), for a case to change.
DCB ModuleDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = kBaud;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return dcb;
}

// What the server is asked for each line setting and purge, recorded as it
// gets it: the values of RFC 2217's tables, through the Win32 calls a
// program makes (the dialog's own open always asks for DTR and RTS on).
TEST_F(AgainstHostile, EachSettingAsksTheServerForRfc2217sValue) {
    struct Case {
        const char* name;
        std::function<void(DCB&)> change;
        DWORD purge;          // PurgeComm's flags after the setting, or 0
        unsigned char command;
        Bytes asked;          // that command's values, in order
    };
    const Case cases[] = {
        {"DTR off", [](DCB& d) { d.fDtrControl = DTR_CONTROL_DISABLE; }, 0, 5, {1, 9, 11}},
        {"RTS off", [](DCB& d) { d.fRtsControl = RTS_CONTROL_DISABLE; }, 0, 5, {1, 8, 12}},
        {"both on", [](DCB&) {}, 0, 5, {1, 8, 11}},
        {"odd parity", [](DCB& d) { d.Parity = ODDPARITY; }, 0, 3, {2}},
        {"even parity", [](DCB& d) { d.Parity = EVENPARITY; }, 0, 3, {3}},
        {"mark parity", [](DCB& d) { d.Parity = MARKPARITY; }, 0, 3, {4}},
        {"space parity", [](DCB& d) { d.Parity = SPACEPARITY; }, 0, 3, {5}},
        {"one and a half stop bits", [](DCB& d) { d.ByteSize = 5, d.StopBits = ONE5STOPBITS; }, 0, 4, {3}},
        {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, 0, 4, {2}},
        // The open's purge of both buffers, then the one asked for.
        {"transmit purge", [](DCB&) {}, PURGE_TXCLEAR, 12, {3, 2}},
        {"receive purge", [](DCB&) {}, PURGE_RXCLEAR, 12, {3, 1}},
        {"both purged", [](DCB&) {}, PURGE_TXCLEAR | PURGE_RXCLEAR, 12, {3, 3}},
    };
    for (const Case& c : cases) {
        std::mutex m;
        Bytes asked;
        Hostile h([&](int fd) {
            Serve(fd, h.stop, true, [&](unsigned char command, Bytes& value) {
                std::lock_guard<std::mutex> l(m);
                if (command == c.command && value.size() == 1) asked.push_back(value[0]);
            });
        });
        Configure(h.port);
        HANDLE port = CreateFileA("\\\\.\\COM100", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << c.name << ": " << serial::net::LastOpenFailure();
        DCB dcb = ModuleDcb();
        c.change(dcb);
        EXPECT_TRUE(SetCommState(port, &dcb)) << c.name << ": " << serial::net::LastOpenFailure();
        if (c.purge) {
            EXPECT_TRUE(PurgeComm(port, c.purge)) << c.name;
        }
        // Every answer came back, so the server had every ask before.
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(asked, c.asked) << c.name;
        CloseHandle(port);
    }
}

// A DCB a local port refuses is refused alike by a network port, in RFC
// 2217 and raw TCP alike, with the tty's error codes and in its order, and
// nothing of it reaches the server.
TEST_F(AgainstHostile, LineSettingsATtyRefusesAreRefusedWithItsCodes) {
    struct Case {
        const char* name;
        std::function<void(DCB&)> change;
        DWORD error;
    };
    const Case cases[] = {
        {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, ERROR_INVALID_PARAMETER},
        {"2 stop bits with 5 data bits", [](DCB& d) { d.ByteSize = 5, d.StopBits = TWOSTOPBITS; },
         ERROR_INVALID_PARAMETER},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }, ERROR_INVALID_PARAMETER},
        {"baud 0", [](DCB& d) { d.BaudRate = 0; }, ERROR_INVALID_PARAMETER},
        {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }, ERROR_NOT_SUPPORTED},
        {"CTS flow control", [](DCB& d) { d.fOutxCtsFlow = 1; }, ERROR_NOT_SUPPORTED},
        {"CTS flow control and 9 data bits", [](DCB& d) { d.fOutxCtsFlow = 1, d.ByteSize = 9; },
         ERROR_INVALID_PARAMETER},
    };
    for (const char* scheme : {"rfc2217", "tcp"}) {
        for (const Case& c : cases) {
            ComExit();
            std::atomic<int> asked{0};
            Hostile h([&](int fd) {
                Serve(fd, h.stop, true, [&](unsigned char command, Bytes&) {
                    if (command == 1) ++asked;  // SET-BAUDRATE
                });
            });
            config.Write("100 " + std::string(scheme) + "://127.0.0.1:" + std::to_string(h.port) +
                         " connect-timeout=2000 reply-timeout=1000 greeting-wait=0\n");
            HANDLE port =
                CreateFileA("\\\\.\\COM100", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(port, INVALID_HANDLE_VALUE) << scheme << ", " << c.name << ": " << serial::net::LastOpenFailure();
            DCB dcb = ModuleDcb();
            c.change(dcb);
            SetLastError(ERROR_SUCCESS);
            EXPECT_FALSE(SetCommState(port, &dcb)) << scheme << ", " << c.name;
            EXPECT_EQ(GetLastError(), c.error) << scheme << ", " << c.name;
            EXPECT_EQ(asked.load(), 0) << scheme << ", " << c.name;
            CloseHandle(port);
        }
    }
}

// An answer to SET-CONTROL naming another state of the line than the one
// asked for is the server's refusal: the open fails and names both.
// A SET-CONTROL answer names the line it answers: a second answer for DTR
// (a server answering an ask twice) answers no question, and is not taken
// for the RTS ask after it.
TEST_F(AgainstHostile, AnExtraControlAnswerIsTakenForNoOtherAsk) {
    Hostile h([&](int fd) {
        Serve(fd, h.stop, true, [&](unsigned char command, Bytes& value) {
            if (command != 5 || value != Bytes{8}) return;
            Send(fd, {255, 250, 44, 105, 8, 255, 240});
            value = {9};
        });
    });
    Configure(h.port);
    EXPECT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    EXPECT_TRUE(serial::net::LastUnconfirmedSettings().empty()) << serial::net::LastUnconfirmedSettings();
}

// Bytes the server sends between our PURGE-DATA RECEIVE and its answer were
// sent before it purged: never a reply, also when the answer comes after the
// purge's own wait, or after an answer that names another buffer.
TEST_F(AgainstHostile, BytesBeforeThePurgesAnswerAreNeverAReply) {
    struct Case {
        const char* name;
        bool otherBufferFirst;  // TRANSMIT answered first, as if for RECEIVE
        int staleAfterMs;       // the stale bytes, after the purge came
        int answerAfterMs;      // the RECEIVE answer, after the stale bytes
    };
    // reply-timeout=1000: the late case's stale bytes come after the
    // purge's wait ended, its answer later still.
    const Case cases[] = {
        {"late answer", false, 1100, 200},
        {"another buffer's answer first", true, 100, 200},
    };
    for (const Case& c : cases) {
        ComExit();
        Hostile h([&](int fd) {
            Serve(fd, h.stop, true, [&](unsigned char command, Bytes& value) {
                if (command != 12 || value != Bytes{1}) return;
                if (c.otherBufferFirst) Send(fd, {255, 250, 44, 112, 2, 255, 240});
                std::this_thread::sleep_for(std::chrono::milliseconds(c.staleAfterMs));
                Send(fd, {'S', 'T', 'A', 'L', 'E', '7', '\r'});
                std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
            });
        });
        Configure(h.port, "connect-timeout=4000 reply-timeout=1000");
        ASSERT_TRUE(Open(kFirst)) << c.name << ": " << serial::net::LastOpenFailure();
        const InputReply r = ReadInputsWatching(kFirst, 10000, ReplyEnd::AtCr);
        EXPECT_EQ(r.text, "E7\r") << c.name;
    }
}

// A server that never answers a purge costs at most the replies of one
// grace (two reply time-outs after the purge's own wait): then, or once a
// purge is asked while one is still owed, purges no longer wait, nor drop
// what comes. (Here the open's purge is the one owed.)
TEST_F(AgainstHostile, AServerThatNeverAnswersPurgesIsServedAfterOneGrace) {
    Hostile h([&](int fd) { Serve(fd, h.stop, true, {}, [](unsigned char command) { return command == 12; }); });
    Configure(h.port, "connect-timeout=2000 reply-timeout=200");
    ASSERT_TRUE(Open(kFirst)) << serial::net::LastOpenFailure();
    // Longer than any grace: it ends past it.
    (void)ReadInputsWatching(kFirst, 1000, ReplyEnd::AtCr);
    const InputReply r = ReadInputsWatching(kFirst, 10000, ReplyEnd::AtCr);
    EXPECT_EQ(r.text, "E7\r");
}

TEST_F(AgainstHostile, AControlAnsweredWithAnotherStateFailsTheOpenAndIsNamed) {
    struct Case {
        unsigned char asked, answered;
        const char* named;
    };
    const Case cases[] = {
        {1, 3, "asked for no flow control, it answered hardware flow control"},
        {1, 2, "asked for no flow control, it answered XON/XOFF flow control"},
        {8, 9, "asked for DTR on, it answered DTR off"},
        {11, 12, "asked for RTS on, it answered RTS off"},
        // Another line's state: it answers the RTS ask (the first RTS answer
        // taken), and DTR is left unconfirmed.
        {8, 12, "asked for RTS on, it answered RTS off"},
    };
    for (const Case& c : cases) {
        ComExit();
        Hostile h([&](int fd) {
            Serve(fd, h.stop, true, [&](unsigned char command, Bytes& value) {
                if (command == 5 && value == Bytes{c.asked}) value = {c.answered};
            });
        });
        Configure(h.port);
        EXPECT_FALSE(Open(kFirst)) << c.named;
        const std::string why = serial::net::LastOpenFailure();
        EXPECT_NE(why.find("127.0.0.1:" + std::to_string(h.port) + " refused the line settings: " + c.named),
                  std::string::npos)
            << why;
    }
}


// A TLS server of the test's own on a Hostile's connection: its certificate
// (NAME.pem, NAME.key), whether it asks for ours (checked against ca.pem),
// its highest version; once agreed it holds the connection until the client
// goes or `stop`.
void ServeTls(int fd, const std::atomic<bool>& stop, const std::string& dir, const std::string& cert, bool askClient,
              int maxVersion) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_use_certificate_chain_file(ctx, (dir + "/" + cert + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/" + cert + ".key").c_str(), SSL_FILETYPE_PEM);
    if (askClient) {
        SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // "silent": takes the ClientHello and never answers it.
    if (cert == "silent") {
        char hello[4096];
        (void)!recv(fd, hello, sizeof hello, 0);
        WaitFor([&] { return stop.load(); }, 60000);
        SSL_CTX_free(ctx);
        return;
    }
    // "half-hello": half a ServerHello, then the connection closed.
    if (cert == "half-hello") {
        char hello[4096];
        (void)!recv(fd, hello, sizeof hello, 0);
        Bytes half = {22, 3, 3, 0x10, 0, 2, 0, 0x0f, 0xfc, 3, 3};
        half.resize(half.size() + 40, 'x');
        Send(fd, half);
        shutdown(fd, SHUT_RDWR);
        SSL_CTX_free(ctx);
        return;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char sink[256];
            if (SSL_read(ssl, sink, sizeof sink) <= 0) break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// The server's certificate as RFC 6125 has it checked, ca= naming the
// server's own certificate, and a client certificate the server asks for:
// refused (in TLS 1.3 only after our side of the handshake is done, by an
// alert that ends the next read) the open names the server's alert, and is
// not told as a port held by another client.
TEST(AgainstTls, TheServersCertificateAndOursAsTheServerTakesThem) {
    TestCertificates certs;
    ASSERT_TRUE(certs.ok) << "openssl could not make the test's certificates";
    // The test's server writes without MSG_NOSIGNAL to a client that may be gone.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const std::string d = certs.dir;
    struct Case {
        const char* name;
        const char* scheme;
        const char* host;
        const char* serverCert;
        bool askClient;
        int maxVersion;
        std::string settings;
        std::string failure;  // in the open's failure; empty: it opens
        serial::posix::PortState state;  // the failure's; only an alert the server sent is TlsRefused
    };
    using serial::posix::PortState;
    // A refusal ends the open when it comes; the long waits only bound a fault.
    const std::string waits = " connect-timeout=20000 greeting-wait=10000";
    const Case cases[] = {
        {"the CA's certificate for the address", "tcp+tls", "127.0.0.1", "server", false, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem greeting-wait=0", "", PortState::Free},
        {"ca= the server's own CA-issued certificate", "tcp+tls", "127.0.0.1", "server", false, TLS1_3_VERSION,
         "ca=" + d + "/server.pem greeting-wait=0", "", PortState::Free},
        {"the host in the subjectAltName", "tcp+tls", "localhost", "dns", false, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem greeting-wait=0", "", PortState::Free},
        {"the host in the CN only", "tcp+tls", "localhost", "cn", false, TLS1_3_VERSION, "ca=" + d + "/ca.pem",
         "the server's certificate was refused: hostname mismatch", PortState::RefusedByServer},
        {"our certificate asked for and taken", "tcp+tls", "127.0.0.1", "server", true, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem cert=" + d + "/client.pem key=" + d + "/client.key greeting-wait=0", "", PortState::Free},
        {"none asked for, TLS 1.3, raw", "tcp+tls", "127.0.0.1", "server", true, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem" + waits,
         "the TLS server refused us with its alert \"certificate required\" (our client certificate: none configured)",
         PortState::TlsRefused},
        {"none asked for, TLS 1.3, rfc2217", "rfc2217+tls", "127.0.0.1", "server", true, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem" + waits,
         "the TLS server refused us with its alert \"certificate required\" (our client certificate: none configured)",
         PortState::TlsRefused},
        {"another CA's, TLS 1.3", "rfc2217+tls", "127.0.0.1", "server", true, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem cert=" + d + "/stranger.pem key=" + d + "/stranger.key" + waits,
         "the TLS server refused us with its alert \"unknown CA\" (our client certificate: " + d + "/stranger.pem)",
         PortState::TlsRefused},
        {"none asked for, TLS 1.2", "rfc2217+tls", "127.0.0.1", "server", true, TLS1_2_VERSION,
         "ca=" + d + "/ca.pem" + waits, "the TLS server refused us with its alert \"handshake failure\"",
         PortState::TlsRefused},
        // Alerts we send are no refusal of the server's: a certificate we do
        // not trust, a handshake the server broke off.
        {"a server's certificate of another CA", "tcp+tls", "127.0.0.1", "server", false, TLS1_3_VERSION,
         "ca=" + d + "/other.pem", "the server's certificate was refused: unable to get local issuer certificate",
         PortState::RefusedByServer},
        {"half a ServerHello, then closed", "tcp+tls", "127.0.0.1", "half-hello", false, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem", "the TLS handshake failed", PortState::RefusedByServer},
        // A handshake the server never answers refused nothing: it is out of
        // reach, and the message says how long it was waited for.
        {"a ClientHello never answered, raw", "tcp+tls", "127.0.0.1", "silent", false, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem connect-timeout=400",
         "the TLS handshake did not finish within 400 ms (connect-timeout)", PortState::Unreachable},
        {"a ClientHello never answered, rfc2217", "rfc2217+tls", "127.0.0.1", "silent", false, TLS1_3_VERSION,
         "ca=" + d + "/ca.pem connect-timeout=400",
         "the TLS handshake did not finish within 400 ms (connect-timeout)", PortState::Unreachable},
    };
    for (const Case& c : cases) {
        ComExit();
        ConfigDir config;
        Hostile h([&](int fd) { ServeTls(fd, h.stop, d, c.serverCert, c.askClient, c.maxVersion); });
        config.Write("100 " + std::string(c.scheme) + "://" + c.host + ":" + std::to_string(h.port) + " " + c.settings +
                     "\n");
        const bool opened = Open(kFirst);
        const std::string why = serial::net::LastOpenFailure();
        if (c.failure.empty()) {
            EXPECT_TRUE(opened) << c.name << ": " << why;
            continue;
        }
        EXPECT_FALSE(opened) << c.name;
        EXPECT_NE(why.find(c.failure), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(why.find("held by another client"), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(serial::net::LastOpenState(), c.state) << c.name << ": " << why;
        EXPECT_EQ(why.find("refused us with its alert") != std::string::npos, c.state == PortState::TlsRefused)
            << c.name << ": " << why;
    }
    ComExit();
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
