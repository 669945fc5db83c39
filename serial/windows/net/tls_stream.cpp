// SPDX-License-Identifier: MIT
#include "tls_stream.h"

#include "net_port.h"
#include "network_config.h"

#include <cerrno>
#include <string>

namespace serial::net {
namespace {

// Turns SchannelStream's Winsock-style results into the errno convention of the network port, and
// a Deadline into the tick count its handshake takes. Start also sorts a failure into a refusal or
// a time-out, while Send and Recv pass through Counted, which reads WSAGetLastError() before
// another Winsock call can replace it.
long Counted(int r) {
    if (r >= 0) return r;
    errno = WSAGetLastError() == WSAEWOULDBLOCK ? EAGAIN : ECONNRESET;
    return -1;
}

}  // namespace

bool TlsStream::Start(Socket s, const NetworkPort& port, posix::Deadline deadline, std::string& why) {
    const int left = deadline.PollMs();
    // With 250 ms left at tick 1000 the handshake ends at 1250.
    const ULONGLONG end = left < 0 ? kNoDeadline : GetTickCount64() + static_cast<ULONGLONG>(left);
    unfinished_ = false;
    if (stream_.Start(s, port.host, port.ca, port.cert, port.key, end, why)) return true;
    // An alert outranks the clock: a refusal heard at the deadline stays a refusal.
    if (stream_.Alert()) why = TlsRefusal(port, stream_.Alert());
    else unfinished_ = end != kNoDeadline && GetTickCount64() >= end;
    // In the Linux build's words, which name the setting to raise.
    if (unfinished_)
        why = "the TLS handshake did not finish within " + std::to_string(port.connectTimeoutMs) + " ms (connect-timeout)";
    return false;
}

long TlsStream::Send(const void* p, std::size_t n) { return Counted(stream_.Send(p, n)); }
long TlsStream::Recv(void* p, std::size_t n) { return Counted(stream_.Recv(p, n)); }

}  // namespace serial::net
