// SPDX-License-Identifier: MIT
// TLS over a connected non-blocking socket (OpenSSL), for the +tls network
// ports: the server's certificate checked against the configured CA or
// certificate file and the host name or address of the URL, a client
// certificate offered when one is configured.
#ifndef TOLVO_TLS_STREAM_H
#define TOLVO_TLS_STREAM_H

#include "deadline.h"

#include <string>
#include <sys/types.h>

namespace serial::net {

struct NetworkPort;

class TlsStream {
public:
    TlsStream() = default;
    ~TlsStream() { Close(); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The handshake on `fd`, by the deadline; `why` on failure.
    bool Start(int fd, const NetworkPort& port, posix::Deadline deadline, std::string& why);
    // Whether the last Start failed because the handshake did not finish:
    // the deadline came first, or the open was cut short. Nothing refused us.
    bool Unfinished() const { return unfinished_; }
    // As send and recv with MSG_DONTWAIT: -1 with errno EAGAIN when it would
    // wait, 0 from Recv when the server closed.
    ssize_t Send(const void* p, size_t n);
    ssize_t Recv(void* p, size_t n);
    bool Active() const { return ssl_ != nullptr; }
    void Close();
    // The fatal alert the server sent ("certificate required"), or null: in
    // TLS 1.3 a server refuses our certificate only after our side of the
    // handshake is done, so its alert ends the first read instead. Kept
    // after Close, until the next Start.
    const char* Alert() const { return alert_; }

private:
    void* ctx_ = nullptr;  // SSL_CTX
    void* ssl_ = nullptr;  // SSL
    const char* alert_ = nullptr;  // OpenSSL's static text
    bool unfinished_ = false;
    bool established_ = false;  // the handshake finished: a close sends close_notify
};

}  // namespace serial::net

#endif
