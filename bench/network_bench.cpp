// SPDX-License-Identifier: MIT
// Network ports on loopback, in figures: the open (negotiation complete)
// against a server of our own that answers every command, and against
// ser2net on a pty (which leaves DTR and RTS unanswered, so the open takes
// the reply wait); and "Lesen" from the request to the reply shown, on a
// network port through ser2net against the same on a local pty.
// With --serve, only the server that answers every command, for the
// Windows program's figures under Wine (scripts/bench_windows.sh): its port
// on a line of its own, served until standard input ends.
// Usage: network_bench [ROUNDS] | network_bench --serve
#include "ComTools.h"
#include "ModuleActions.h"
#include "device_names.h"
#include "net_port.h"
#include "pty_pair.h"
#include "ser2net.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace net_test;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Figures {
    double median, p90, max;
};
Figures Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}
void Print(const char* what, const Figures& f) {
    std::printf("%-58s median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", what, f.median, f.p90, f.max);
}

// A server of our own on 127.0.0.1 that answers every command, one client at a time.
class Answering {
public:
    Answering() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                Serve(c, stop_);
                close(c);
            }
        });
    }
    ~Answering() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port = 0;

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The module on a pty's master: answers each I CR with "12" CR.
void Answer(PtyPair& pty, std::atomic<bool>& stop) {
    std::string got;
    while (!stop) {
        got += pty.Receive(SIZE_MAX, 5);
        const auto at = got.find("I\r");
        if (at != std::string::npos) {
            pty.Send("12\r");
            got.erase(0, at + 2);
        }
    }
}

constexpr unsigned kIndex = 99;  // COM 100

Figures OpenTimes(int rounds) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const auto a = Clock::now();
        if (!ComOpen(kIndex, 9600, 0, 0, 1)) {
            std::fprintf(stderr, "network_bench: open failed: %s\n", serial::net::LastOpenFailure().c_str());
            std::exit(1);
        }
        t.push_back(Ms(a, Clock::now()));
        ComClose(kIndex);
    }
    return Of(t);
}

// "Lesen" as the dialog runs it, the click to the reply in hand; the 100 ms wait
// is the module's part of it, the same on both kinds of port.
Figures ReadTimes(int rounds) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const auto a = Clock::now();
        const InputReply r = ReadInputs(kIndex);
        t.push_back(Ms(a, Clock::now()));
        if (!r.replied) {
            std::fprintf(stderr, "network_bench: no reply\n");
            std::exit(1);
        }
    }
    return Of(t);
}

// One round trip on loopback, as TCP makes it: a byte there and back.
double RoundTripMs() {
    Answering echo;  // answers I CR with E7 CR
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(echo.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) {
        const auto b = Clock::now();
        const unsigned char ask[] = {'I', '\r'};
        send(s, ask, 2, 0);
        unsigned char reply[8];
        int got = 0;
        while (got < 3) got += static_cast<int>(recv(s, reply + got, sizeof reply - got, 0));
        t.push_back(Ms(b, Clock::now()));
    }
    close(s);
    return Of(t).median;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") {
        Answering server;
        std::printf("%d\n", server.port);
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
    ConfigDir config;
    std::printf("network ports on 127.0.0.1, %d rounds each\n", rounds);
    {
        Answering server;
        config.Write("100 rfc2217://127.0.0.1:" + std::to_string(server.port) + "\n");
        Print("open, rfc2217, a server answering every command", OpenTimes(rounds));
    }
    PtyPair pty;
    std::atomic<bool> stop{false};
    std::thread module([&] { Answer(pty, stop); });
    for (const char* mode : {"rfc2217", "raw"}) {
        const int port = FreePort();
        const bool telnet = std::string(mode) == "rfc2217";
        Ser2net ser2net(Ser2netYaml(telnet ? "telnet(rfc2217),tcp" : "tcp", port, pty.slavePath()), port);
        if (!ser2net.ok()) {
            std::fprintf(stderr, "network_bench: ser2net did not start\n");
            return 1;
        }
        config.Write("100 " + std::string(telnet ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port) +
                     " reply-timeout=250\n");
        Print(telnet ? "open, rfc2217, ser2net on a pty (DTR/RTS unanswered: 250 ms)"
                     : "open, raw tcp, ser2net on a pty (greeting wait 100 ms)",
              OpenTimes(std::max(5, rounds / 10)));
        ComOpen(kIndex, 9600, 0, 0, 1);
        Print(telnet ? "Lesen, rfc2217 through ser2net" : "Lesen, raw tcp through ser2net", ReadTimes(rounds));
        ComClose(kIndex);
    }
    config.Write("");
    serial::tty::OverrideDevicePath(100, pty.slavePath().c_str());
    ComOpen(kIndex, 9600, 0, 0, 1);
    const Figures local = ReadTimes(rounds);
    Print("Lesen, the same pty as a local port", local);
    ComClose(kIndex);
    stop = true;
    module.join();
    std::printf("one round trip on loopback (a request and its reply): %.3f ms\n", RoundTripMs());
    return 0;
}
