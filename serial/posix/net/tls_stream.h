// SPDX-License-Identifier: MIT
// TLS over a connected non-blocking socket (OpenSSL), for the +tls network
// ports: the server's certificate checked against the configured CA or
// certificate file and the host name or address of the URL, a client
// certificate offered when one is configured.
#ifndef TOLVO_TLS_STREAM_H
#define TOLVO_TLS_STREAM_H

#include <string>
#include <sys/types.h>

namespace netports {

struct NetworkPort;

class TlsStream {
public:
    TlsStream() = default;
    ~TlsStream() { Close(); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The handshake on `fd`, by the deadline (MonotonicMs); `why` on failure.
    bool Start(int fd, const NetworkPort& port, long long deadline, std::string& why);
    // As send and recv with MSG_DONTWAIT: -1 with errno EAGAIN when it would
    // wait, 0 from Recv when the server closed.
    ssize_t Send(const void* p, size_t n);
    ssize_t Recv(void* p, size_t n);
    bool Active() const { return ssl_ != nullptr; }
    void Close();

private:
    void* ctx_ = nullptr;  // SSL_CTX
    void* ssl_ = nullptr;  // SSL
};

}  // namespace netports

#endif
