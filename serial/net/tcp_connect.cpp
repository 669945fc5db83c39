// SPDX-License-Identifier: MIT
// The connect of tcp_socket.h, written once over the platform's sockets
// (tcp_platform.h): the address taken as it stands, else the name looked
// up by the deadline, every address in turn, each step traced.
#include "tcp_platform.h"

#include "trace.h"

namespace serial::net {
namespace {

// An address as the trace shows it: numeric, IPv6 without brackets.
void AddAddress(posix::TraceLine& line, const addrinfo& a) {
    char text[NI_MAXHOST];
    if (getnameinfo(a.ai_addr, static_cast<socklen_t>(a.ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        line.Text(text);
    else
        line.Text("an address it cannot show");
}

// The host's look-up: the addresses found, or why none.
void TraceLookUp(int com, const std::string& host, const std::string& port, const addrinfo* found,
                 const std::string& why) {
    posix::TraceLine line("net", "resolve", com);
    line.Text(": ").Outside(host).Text(" port ").Outside(port).Text(" -> ");
    if (!found) {
        line.Text(why);
        return;
    }
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a != found) line.Text(", ");
        AddAddress(line, *a);
    }
}

}  // namespace

ConnectResult ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, int com, Socket& out,
                         std::string& why) {
    const posix::Deadline deadline = posix::Deadline::In(timeoutMs);
    if (!StartSockets(why)) return ConnectResult::Failed;
    // An address is used as it stands: AI_ADDRCONFIG would refuse [::1] on
    // a host whose only network is IPv4 (it does not count the loopback).
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai == EAI_NONAME) {
        bool late = false;
        gai = LookUpName(host, port, deadline, found, late);
        if (late && OpenCancelled()) {
            why = "the open was cut short";
            if (posix::Tracing()) TraceLookUp(com, host, port, nullptr, why);
            return ConnectResult::Failed;
        }
        if (late) {
            why = "no address for the host: the resolver gave no answer within " + std::to_string(timeoutMs) + " ms";
            if (posix::Tracing()) TraceLookUp(com, host, port, nullptr, why);
            return ConnectResult::TimedOut;
        }
    }
    if (gai != 0) {
        why = std::string("no address for the host: ") + gai_strerror(gai);
        if (posix::Tracing()) TraceLookUp(com, host, port, nullptr, why);
        return gai == EAI_NONAME ? ConnectResult::NoSuchHost : ConnectResult::Failed;
    }
    if (posix::Tracing()) TraceLookUp(com, host, port, found, why);
    ConnectResult result = ConnectResult::Failed;
    why = "no address to connect to";
    for (addrinfo* a = found; a; a = a->ai_next) {
        Socket s = kNoSocket;
        std::string text;
        const ConnectError error = ConnectOne(*a, deadline, s, text);
        if (posix::Tracing()) {
            posix::TraceLine line("net", "connect", com);
            line.Text(": ");
            AddAddress(line, *a);
            line.Text(" port ").Outside(port).Text(" -> ");
            line.Text(error == ConnectError::None        ? "ok"
                      : error == ConnectError::TimedOut  ? "no answer in time"
                      : error == ConnectError::Cancelled ? "cut short"
                                                         : text.c_str());
        }
        if (error == ConnectError::None) {
            out = s;
            freeaddrinfo(found);
            return ConnectResult::Connected;
        }
        if (error == ConnectError::Cancelled) {
            why = "the open was cut short";
            result = ConnectResult::Failed;
            break;
        }
        why = error == ConnectError::TimedOut ? "no answer within " + std::to_string(timeoutMs) + " ms" : text;
        result = error == ConnectError::Refused    ? ConnectResult::Refused
                 : error == ConnectError::TimedOut ? ConnectResult::TimedOut
                                                   : ConnectResult::Failed;
        if (error == ConnectError::TimedOut) break;  // the time is spent: the other addresses get none
    }
    freeaddrinfo(found);
    return result;
}

}  // namespace serial::net
