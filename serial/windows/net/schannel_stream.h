// SPDX-License-Identifier: MIT
// TLS over a connected non-blocking Winsock socket through Windows' own TLS
// library (Schannel), for the +tls network ports of the Windows program: the
// Windows counterpart of the Linux side's TlsStream. The server's
// certificate is checked by us, not by the system's store: against the
// configured CA file (PEM) and the host name or address of the URL. A client
// certificate and its key (PEM files) are offered where configured.
#ifndef TOLVO_SCHANNEL_STREAM_H
#define TOLVO_SCHANNEL_STREAM_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <sspi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace serial::net {

// The deadline of a handshake: a value of GetTickCount64(). kNoDeadline
// waits without an end.
constexpr ULONGLONG kNoDeadline = ~0ULL;

// An alert's name as the TLS registry has it ("certificate required"), or
// null for a number it does not know.
const char* TlsAlertName(int description);

// What the open says of a server's fatal alert: its name, and which client
// certificate we offered (none, or the file's name, made safe to show).
std::string TlsRefusal(const char* alert, const std::string& certFile);

class SchannelStream {
public:
    SchannelStream() = default;
    ~SchannelStream() { Close(); }
    SchannelStream(const SchannelStream&) = delete;
    SchannelStream& operator=(const SchannelStream&) = delete;

    // The handshake on the connected non-blocking socket `s`, by `deadline`
    // (GetTickCount64): `host` is what the URL names, a host name (sent as
    // SNI, and the certificate must name it) or an IPv4/IPv6 address (the
    // certificate must hold it). `caFile` is a PEM file of the CA or of the
    // server's own certificate; empty, the system's roots decide. `certFile`
    // and `keyFile`, both or neither, are our certificate and its key (PEM).
    // `why` says what failed.
    bool Start(SOCKET s, const std::string& host, const std::string& caFile, const std::string& certFile,
               const std::string& keyFile, ULONGLONG deadline, std::string& why);
    // As send and recv on the non-blocking socket: -1 with WSAGetLastError()
    // WSAEWOULDBLOCK when it would wait, 0 from Recv when the server closed
    // the TLS session (its close_notify); a server gone without one is
    // WSAECONNRESET. As with OpenSSL, a Send that would block may have put
    // part of a record on the wire: call it again with the same bytes once
    // the socket is writable, and it returns how many of them went.
    int Send(const void* p, size_t n);
    int Recv(void* p, size_t n);
    // Whether a record waits to be sent whole (the socket was full).
    bool SendPending() const { return outPos_ < out_.size(); }
    bool Active() const { return haveContext_; }
    void Close();
    // The fatal alert the server sent ("certificate required"), or null:
    // in TLS 1.3 a server refuses our certificate only after our side of
    // the handshake is done, so its alert ends the first read instead. Kept
    // after Close, until the next Start.
    const char* Alert() const { return alert_; }
    // The version agreed ("TLS 1.2", "TLS 1.3"), empty before a handshake.
    const std::string& Version() const { return version_; }
    // The subject of the server's certificate once the handshake got that
    // far ("CN=..."), for the trace; outside text, not yet made safe.
    const std::string& ServerSubject() const { return subject_; }
    // Which credentials the system took ("SCH_CREDENTIALS, TLS 1.2 and
    // 1.3", or the older SCHANNEL_CRED where it refuses those), for the trace.
    const char* Credentials() const { return credentials_; }

private:
    // The server's TLS records as they come, read only for its alerts: one
    // sent before encryption begins is plain text, and Schannel does not
    // say which alert ended a handshake.
    class AlertWatch {
    public:
        void Feed(const char* p, size_t n, const char*& alert);

    private:
        unsigned char head_[5] = {};
        size_t headHave_ = 0;
        size_t left_ = 0;  // of the record's body
        bool plainAlert_ = false;
        unsigned char body_[2] = {};
        size_t bodyHave_ = 0;
    };

    bool AcquireCredentials(std::string& why);
    bool Handshake(const std::string& host, ULONGLONG deadline, std::string& why);
    bool CheckServer(const std::string& host, const std::string& caFile, std::string& why);
    bool LoadClientCertificate(const std::string& certFile, const std::string& keyFile, std::string& why);
    bool SendAll(const char* p, size_t n, ULONGLONG deadline, std::string& why);
    int ReadSome(ULONGLONG deadline, std::string& why);  // >0 read, 0 closed, -1 failed
    bool Flush();
    bool PostHandshake();

    SOCKET s_ = INVALID_SOCKET;
    CredHandle cred_{};
    CtxtHandle ctx_{};
    bool haveCred_ = false;
    bool haveContext_ = false;
    HCERTSTORE ca_ = nullptr;
    PCCERT_CONTEXT clientCert_ = nullptr;
    HCRYPTPROV clientKeyProv_ = 0;
    std::string clientKeyContainer_;
    std::string certFile_;
    SecPkgContext_StreamSizes sizes_{};
    std::vector<char> in_;      // from the server, not yet decrypted
    std::vector<char> plain_;   // decrypted, not yet returned
    size_t plainPos_ = 0;
    std::vector<char> out_;     // one encrypted record, not yet sent whole
    size_t outPos_ = 0;
    size_t outPlain_ = 0;       // the bytes of the caller's that record holds
    bool peerClosed_ = false;
    bool renegotiating_ = false;
    AlertWatch watch_;
    const char* alert_ = nullptr;
    std::string version_;
    std::string subject_;
    const char* credentials_ = "";
};

}  // namespace serial::net

#endif
