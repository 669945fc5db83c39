// SPDX-License-Identifier: MIT
// One TLS client of the Windows build's Schannel stream, for
// schannel_test.sh, which runs it under Wine against openssl s_server on
// 127.0.0.1 (in its -rev mode: each line comes back reversed) and judges
// what it prints:
//   handshake: ok VERSION            or  handshake: refused: WHY
//   reply: TEXT                      the server's answer to our line
//   read: failed (alert: NAME|none)  the first read failed instead
//   elapsed: MS                      from the connect to the handshake's end
//   credentials: WHICH               what the system's Schannel took
//   subject: NAME                    the server's certificate's, once seen
// Usage: schannel_wine_test PORT HOST CAFILE [CERTFILE KEYFILE] [--timeout MS]
//        schannel_wine_test --offers-tls13   exit 0 if Schannel takes TLS 1.3 alone
// HOST is the name the certificate is checked against; the connection
// always goes to 127.0.0.1.
#include "schannel_stream.h"

#include <ws2tcpip.h>
#include <schannel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: schannel_wine_test PORT HOST CAFILE [CERTFILE KEYFILE] [--timeout MS]\n");
    return 3;
}

SOCKET Connect(const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("127.0.0.1", port, &hints, &found) != 0) return INVALID_SOCKET;
    SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    u_long on = 1;
    if (s != INVALID_SOCKET) ioctlsocket(s, FIONBIO, &on);
    return s;
}

bool Wait(SOCKET s, bool write, ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>((deadline - now) / 1000), static_cast<long>((deadline - now) % 1000 * 1000)};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv) > 0;
}

// Whether the system's Schannel takes client credentials for TLS 1.3 and
// nothing else: Wine's, on GnuTLS, has not offered it in every version.
bool OffersTls13() {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_3_CLIENT;
    CredHandle handle;
    TimeStamp expiry;
    if (AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                  nullptr, nullptr, &handle, &expiry) != SEC_E_OK)
        return false;
    FreeCredentialsHandle(&handle);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--offers-tls13") == 0) return OffersTls13() ? 0 : 1;
    std::string args[5];
    int n = 0;
    long timeoutMs = 20000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
            timeoutMs = std::strtol(argv[++i], nullptr, 10);
        else if (n < 5)
            args[n++] = argv[i];
        else
            return Usage();
    }
    if (n != 3 && n != 5) return Usage();
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
    SOCKET s = Connect(args[0].c_str());
    if (s == INVALID_SOCKET) {
        std::printf("connect: failed\n");
        return 3;
    }
    serial::net::SchannelStream tls;
    std::string why;
    const ULONGLONG start = GetTickCount64();
    const bool ok = tls.Start(s, args[1], args[2], args[3], args[4], start + static_cast<ULONGLONG>(timeoutMs), why);
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (*tls.Credentials()) std::printf("credentials: %s\n", tls.Credentials());
    if (!tls.ServerSubject().empty()) std::printf("subject: %s\n", tls.ServerSubject().c_str());
    if (!ok) {
        std::printf("handshake: refused: %s\nelapsed: %llu\n", why.c_str(), elapsed);
        std::fflush(stdout);
        closesocket(s);
        return 1;
    }
    std::printf("handshake: ok %s\nelapsed: %llu\n", tls.Version().c_str(), elapsed);
    std::fflush(stdout);

    // One line out, bounded by the same time again, and the reply read back.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    const std::string line = "tolvo over schannel\n";
    size_t sent = 0;
    while (sent < line.size()) {
        const int w = tls.Send(line.data() + sent, line.size() - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
        } else if (WSAGetLastError() != WSAEWOULDBLOCK || !Wait(s, true, deadline)) {
            std::printf("send: failed\n");
            return 2;
        }
    }
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        char buf[256];
        const int r = tls.Recv(buf, sizeof buf);
        if (r > 0) {
            reply.append(buf, static_cast<size_t>(r));
            continue;
        }
        const int e = WSAGetLastError();
        if (r < 0 && e == WSAEWOULDBLOCK && Wait(s, false, deadline)) continue;
        std::printf("read: failed (alert: %s) %s\n", tls.Alert() ? tls.Alert() : "none",
                    r == 0 ? "closed" : e == WSAEWOULDBLOCK ? "timed out" : "reset");
        return 2;
    }
    std::printf("reply: %s", reply.c_str());
    tls.Close();
    closesocket(s);
    WSACleanup();
    return 0;
}
