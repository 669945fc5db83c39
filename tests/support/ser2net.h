// SPDX-License-Identifier: MIT
// Debian's ser2net for the tests of network ports, and what they need
// around it: a free port on 127.0.0.1 and a configuration of their own.
#ifndef TOLVO_TEST_SER2NET_H
#define TOLVO_TEST_SER2NET_H

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <atomic>
#include <poll.h>
#include <unistd.h>

namespace net_test {

// Waits for a condition, polling; false if it never held within the limit
// (a limit far beyond what any loaded machine takes, only so a fault ends).
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port, told by the kernel's table:
// a connection to ser2net would open its device, which it lets go only some
// time after the connection closed.
inline bool Accepting(int port) {
    std::ifstream tcp("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    while (std::getline(tcp, line))
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    return false;
}

// Where ser2net is: on PATH, or in the system's sbin directories, which a
// normal user's PATH on Debian leaves out; empty where it is not installed.
inline std::string Ser2netProgram() {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        const std::string program = (dir.empty() ? "." : dir) + "/ser2net";
        if (access(program.c_str(), X_OK) == 0) return program;
        start = end + 1;
    }
    return "";
}

// ser2net on 127.0.0.1 serving the pty, in the foreground of a child.
class Ser2net {
public:
    Ser2net(const std::string& yaml, int port) {
        const std::string program = Ser2netProgram();
        if (program.empty()) return;  // not ok()
        pid_ = fork();
        if (pid_ == 0) {
            execl(program.c_str(), "ser2net", "-n", "-u", "-Y", yaml.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ok_ = WaitFor([&] { return Accepting(port) || Exited(); });
        ok_ = ok_ && !Exited();
    }
    ~Ser2net() { Kill(); }
    bool ok() const { return ok_; }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    bool Exited() { return waitpid(pid_, nullptr, WNOHANG) == pid_ && (pid_ = -1, true); }
    pid_t pid_ = -1;
    bool ok_ = false;
};

// The test's own root and home, so only its network-ports file is read.
class ConfigDir {
public:
    ConfigDir() {
        char tmpl[] = "/tmp/netport-XXXXXX";
        root_ = mkdtemp(tmpl);
        mkdir((root_ + "/tolvo-serial-sample").c_str(), 0755);
        setenv("TOLVO_NETWORK_PORTS_ROOT", (root_ + "/none").c_str(), 1);
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    ~ConfigDir() { std::system(("rm -rf " + root_).c_str()); }
    void Write(const std::string& text) { std::ofstream(root_ + "/tolvo-serial-sample/network-ports") << text; }

private:
    std::string root_;
};

// ser2net's configuration for one pty in a mode ("telnet(rfc2217),tcp" or "tcp").
inline std::string Ser2netYaml(const std::string& accepter, int port, const std::string& device) {
    return "connection: &c\n  accepter: " + accepter + ",127.0.0.1," + std::to_string(port) +
           "\n  connector: serialdev," + device +
           ",9600n81,local\n  options:\n    max-connections: 1\n    chardelay: false\n";
}

inline void Send(int fd, const std::vector<unsigned char>& b) { (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

// Answers as an RFC 2217 server does: DO COM-PORT, and each command with its
// value (which `alter`, if given, may change first: command, value), but
// not the commands `unanswered` names; replies to I CR with "E7"; until the
// client goes or `stop`.
inline void Serve(int fd, const std::atomic<bool>& stop, bool greet = true,
                  const std::function<void(unsigned char, std::vector<unsigned char>&)>& alter = {},
                  const std::function<bool(unsigned char)>& unanswered = {}) {
    // Each answer goes out as it is made, as a device server sends them.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (greet) Send(fd, {255, 253, 44, 255, 251, 0, 255, 253, 0});
    std::vector<unsigned char> sb;
    int state = 0;  // 0 data, 1 IAC, 2 verb, 3 SB, 4 SB IAC
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        unsigned char buf[512];
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        for (ssize_t k = 0; k < r; ++k) {
            const unsigned char c = buf[k];
            switch (state) {
                case 0:
                    if (c == 255) state = 1;
                    else if (c == 'I') Send(fd, {'E', '7', '\r'});
                    break;
                case 1: state = c == 250 ? (sb.clear(), 3) : c >= 251 ? 2 : 0; break;
                case 2: state = 0; break;
                case 3: if (c == 255) state = 4; else sb.push_back(c); break;
                case 4:
                    if (c == 240) {
                        if (sb.size() >= 2 && sb[0] == 44 && !(unanswered && unanswered(sb[1]))) {
                            std::vector<unsigned char> a = {255, 250, 44, static_cast<unsigned char>(sb[1] + 100)};
                            std::vector<unsigned char> value(sb.begin() + 2, sb.end());
                            if (alter) alter(sb[1], value);
                            a.insert(a.end(), value.begin(), value.end());
                            a.insert(a.end(), {255, 240});
                            Send(fd, a);
                        }
                        state = 0;
                    } else {
                        sb.push_back(c);
                        state = 3;
                    }
                    break;
            }
        }
    }
}

}  // namespace net_test

#endif
