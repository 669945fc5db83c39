// SPDX-License-Identifier: MIT
// OpenSSL is mapped into the process at the first TLS port's open, not at
// the start nor at the open of any other kind of port. A program of its own:
// another test of the same process may have opened a TLS port before.
#include "ComTools.h"
#include "device_names.h"
#include "net_port.h"
#include "pty_pair.h"
#include "ser2net.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool TlsLibraryMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libssl.so") != std::string::npos) return true;
    return false;
}

// Accepts on 127.0.0.1 and closes each connection at once.
class ClosingServer {
public:
    ClosingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) close(accept(fd_, nullptr, nullptr));
            }
        });
    }
    ~ClosingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr int kTty = 100, kTcp = 101, kRfc2217 = 102, kTls = 103;

TEST(TlsLoad, OnlyTheFirstTlsPortsOpenLoadsTheLibrary) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    serial::tty::OverrideDevicePath(kTty, pty.slavePath().c_str());
    ClosingServer server;
    ASSERT_NE(server.port(), 0);
    net_test::ConfigDir config;
    const std::string at = "://127.0.0.1:" + std::to_string(server.port());
    // A CA file that is not there: the open fails once the library is asked to read it.
    const std::string none = std::string(getenv("XDG_CONFIG_HOME")) + "/none.pem";
    config.Write(std::to_string(kTcp) + " tcp" + at + " greeting-wait=0\n" + std::to_string(kRfc2217) + " rfc2217" +
                 at + "\n" + std::to_string(kTls) + " tcp+tls" + at + " ca=" + none + "\n");
    struct Step {
        const char* what;
        int com;  // 0: nothing opened
        bool loaded;
    };
    const Step steps[] = {
        {"at the start", 0, false},
        {"a tty opened", kTty, false},
        {"a raw TCP port opened", kTcp, false},
        {"an RFC 2217 port opened", kRfc2217, false},
        {"a TLS port opened", kTls, true},
    };
    for (const Step& s : steps) {
        if (s.com) {
            if (ComOpen(static_cast<unsigned>(s.com - 1), 9600, 0, 0, 1)) ComClose(static_cast<unsigned>(s.com - 1));
        }
        EXPECT_EQ(TlsLibraryMapped(), s.loaded) << s.what;
    }
    // Loaded and called: the failure is the library's reading of the CA file.
    EXPECT_NE(serial::net::LastOpenFailure().find("the CA file"), std::string::npos) << serial::net::LastOpenFailure();
    serial::tty::OverrideDevicePath(kTty, nullptr);
}

}  // namespace
