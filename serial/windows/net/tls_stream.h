// SPDX-License-Identifier: MIT
// TLS for the +tls network ports of the Windows program: the port's stream
// (net_port.cpp reads it as on Linux, posix/net/tls_stream.h) over Windows'
// own TLS library (schannel_stream.h).
#ifndef TOLVO_TLS_STREAM_H
#define TOLVO_TLS_STREAM_H

#include "deadline.h"
#include "schannel_stream.h"
#include "tcp_socket.h"

#include <string>

namespace serial::net {

struct NetworkPort;

class TlsStream {
public:
    // The handshake on `s`, by the deadline; `why` on failure. The
    // handshake's waits are Schannel's, which no cancel reaches: an open cut
    // short ends when the handshake does, by the connect time-out at most.
    bool Start(Socket s, const NetworkPort& port, posix::Deadline deadline, std::string& why);
    // As SendNow and RecvNow (tcp_socket.h): -1 with errno EAGAIN when it
    // would wait, 0 from Recv when the server closed.
    long Send(const void* p, std::size_t n);
    long Recv(void* p, std::size_t n);
    bool Active() const { return stream_.Active(); }
    void Close() { stream_.Close(); }
    const char* Alert() const { return stream_.Alert(); }
    // Whether the last Start failed for want of time, no refusal heard: the
    // handshake ran into its deadline.
    bool Unfinished() const { return unfinished_; }

private:
    SchannelStream stream_;
    bool unfinished_ = false;
};

}  // namespace serial::net

#endif
