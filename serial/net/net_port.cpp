// SPDX-License-Identifier: MIT
// The Win32 serial calls on a port of a serial device server: a TCP
// connection, raw or speaking Telnet's COM port control option. Reads never
// wait, as on a tty; every wait for the server is bounded; a server that is
// gone fails the next call at once.
#include "net_port.h"

#include "network_config.h"
#include "handle_table.h"
#include "port_resolver.h"
#include "safe_text.h"
#include "tcp_socket.h"
#include "telnet_codec.h"
#include "tls_stream.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace serial::net {
namespace {

using namespace telnet;
using Bytes = std::vector<std::uint8_t>;

// Kept for a reader that does not read; the module's replies are a few bytes.
constexpr std::size_t kMaxQueued = 64 * 1024;
// One call takes at most this much from the socket: a flooding server cannot hold it.
constexpr std::size_t kMaxPumped = 256 * 1024;
// What of a server's greeting is kept to be shown.
constexpr std::size_t kMaxGreeting = 200;

struct Port final : posix::OpenPort {
    Socket fd = kNoSocket;
    bool dead = false;  // the server went away: every call fails, CloseHandle frees
    NetworkPort config;
    TelnetCodec codec;
    TlsStream tls;  // active on a +tls port
    Bytes in;  // the module's bytes received and not yet read
    // PURGE-DATA requests sent, by buffer, and whether the server left one
    // unanswered past its grace (then purges no longer wait nor drop).
    unsigned purgesAsked[4] = {};
    bool purgesUnanswered = false;
    // While a purge of the receive side is unanswered, what comes is older
    // than the purge at the server: dropped until its answer or this deadline.
    posix::Deadline purgeGrace = posix::Deadline::In(0);

    void Close() override;
    // Raw TCP takes the server's own settings; Telnet asks for each and
    // checks each answer.
    BOOL SetCommState(const DCB& dcb) override;
    // What the socket holds, through the codec; the wait is for the server.
    BOOL Read(void* buffer, DWORD n, DWORD& got) override;
    BOOL Write(const void* buffer, DWORD n, DWORD& done) override;
    // The input queue is ours, the output the socket's.
    BOOL Queues(DWORD& in, DWORD& out) override;
    // Telnet purges the server's buffer too, and waits for its answer.
    BOOL Purge(bool received, bool unsent) override;
};

posix::Pool<Port, 32> gPorts;
thread_local std::string gLastFailure;
thread_local posix::PortState gLastState = posix::PortState::Free;
thread_local std::string gUnconfirmed;

using posix::Fail;

bool Telnet(const Port& p) { return p.config.mode == Mode::Rfc2217; }

// The connection's bytes, through TLS on a +tls port.
long SendSome(Port& p, const std::uint8_t* b, std::size_t n) {
    return p.tls.Active() ? static_cast<long>(p.tls.Send(b, n)) : SendNow(p.fd, b, n);
}
long RecvSome(Port& p, std::uint8_t* b, std::size_t n) {
    return p.tls.Active() ? static_cast<long>(p.tls.Recv(b, n)) : RecvNow(p.fd, b, n);
}

void Drop(Port& p) {
    p.tls.Close();
    if (p.fd != kNoSocket) CloseSocket(p.fd);
    p.fd = kNoSocket;
    p.dead = true;
}

// One command of the negotiation, by the names of telnet_codec.h: {verb,
// option}, or {SB, option, ...} as TelnetCodec::CommandSeen gives them.
void TraceCommand(int com, const char* call, const std::uint8_t* c, std::size_t n) {
    if (!posix::Tracing()) return;  // a trace that could not be written has ended
    posix::TraceLine line("net", call, com);
    line.Text(": ");
    if (n >= 2 && c[0] != SB) {
        const char* verb = VerbName(c[0]);
        const char* option = OptionName(c[1]);
        line.Text("telnet ").Text(verb ? verb : "?").Text(" ");
        if (option)
            line.Text(option);
        else
            line.Text("option ").Number(c[1]);
        return;
    }
    if (n >= 3 && c[1] == COM_PORT) {
        // A server's command is ours plus 100, and is named as ours.
        const std::uint8_t command = c[2] >= kServerOffset ? c[2] - kServerOffset : c[2];
        const char* name = CommandName(command);
        line.Text("rfc2217 ");
        if (name)
            line.Text(name);
        else
            line.Text("command ").Number(c[2]);
        const std::uint8_t* v = c + 3;
        const std::size_t k = n - 3;
        const char* value = k == 1 ? ValueName(command, v[0]) : nullptr;
        if (command == SET_BAUDRATE && k == 4)
            line.Text(" ").Number((std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (v[2] << 8) | v[3]);
        else if (command == SET_DATASIZE && k == 1)
            line.Text(" ").Number(v[0]);
        else if (value)
            line.Text(" ").Text(value);
        else if (k > 0)
            line.Text(" ").Hex(v, k);
        return;
    }
    line.Text("telnet SB");
    if (n >= 2) line.Text(" ").Hex(c + 1, n - 1);
}

void SeenFromServer(void* port, const std::uint8_t* command, std::size_t n);

// The commands of a buffer of ours that holds nothing else (the start of
// the negotiation, its answers, the line settings, a purge), one line each.
void TraceSent(const Port& p, const Bytes& out) {
    for (std::size_t k = 0; k + 1 < out.size();) {
        if (out[k] != IAC) {
            ++k;
            continue;
        }
        const std::uint8_t verb = out[k + 1];
        if (verb >= WILL && verb <= DONT && k + 2 < out.size()) {
            const std::uint8_t command[2] = {verb, out[k + 2]};
            TraceCommand(p.config.com, "sent", command, 2);
            k += 3;
        } else if (verb == SB) {
            std::uint8_t command[1 + TelnetCodec::kMaxSubnegotiation] = {SB};
            std::size_t n = 1;
            for (k += 2; k < out.size(); ++k) {
                if (out[k] == IAC && k + 1 < out.size()) {
                    ++k;
                    if (out[k] == SE) break;  // else IAC IAC: one IAC of the value
                }
                if (n < sizeof command) command[n++] = out[k];
            }
            ++k;
            TraceCommand(p.config.com, "sent", command, n);
        } else {
            k += 2;
        }
    }
}

// Answers of the negotiation are small; if the socket cannot take them now
// the server has stopped reading, and its connection fails soon anyway.
void SendSmall(Port& p, const Bytes& out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const long w = SendSome(p, out.data() + done, out.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Drop(p);
        return;
    }
}

bool PurgeOwed(const Port& p, std::uint8_t which) {
    return p.codec.PurgeAnswers(which) < p.purgesAsked[which];
}

// Bytes that came while a purge of the receive side is unanswered were sent
// before the server purged: no reply to anything asked after it. A server
// that has not answered by the grace's end is taken as one that never
// answers purges, and is no longer waited for.
void DropStale(Port& p) {
    if (p.purgesUnanswered || !(PurgeOwed(p, PURGE_RECEIVE) || PurgeOwed(p, PURGE_BOTH))) return;
    if (p.purgeGrace.Passed()) {
        p.purgesUnanswered = true;
        if (posix::Tracing())
            posix::TraceLine("net", "purge", p.config.com)
                .Text(": the server left a purge unanswered; purges no longer wait for it");
        return;
    }
    p.in.clear();
}

// Takes what the socket holds now, without waiting.
void Pump(Port& p) {
    std::uint8_t buf[4096];
    Bytes answers;
    for (std::size_t pumped = 0; p.fd != kNoSocket && pumped < kMaxPumped;) {
        const long r = RecvSome(p, buf, sizeof buf);
        if (r > 0) {
            pumped += static_cast<std::size_t>(r);
            if (Telnet(p))
                p.codec.Feed(buf, static_cast<std::size_t>(r), p.in, answers);
            else
                p.in.insert(p.in.end(), buf, buf + r);
            if (p.in.size() > kMaxQueued) p.in.erase(p.in.begin(), p.in.end() - kMaxQueued);
            if (!answers.empty()) {
                if (posix::Tracing()) TraceSent(p, answers);
                SendSmall(p, answers);
                answers.clear();
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (posix::Tracing()) {
            posix::TraceLine line("net", "closed", p.config.com);
            line.Text(r == 0 ? ": by the server" : ": ").Text(r == 0 ? "" : std::strerror(errno));
        }
        Drop(p);  // 0: the server closed; else reset, or keepalive found it gone
    }
    if (Telnet(p)) DropStale(p);
}

// Takes from the socket until `done` holds, the server is gone, or the deadline.
template <class Done>
bool PumpUntil(Port& p, posix::Deadline deadline, Done done) {
    for (;;) {
        Pump(p);
        if (done()) return true;
        if (p.fd == kNoSocket) return false;
        const int left = deadline.PollMs();
        if (left == 0) return false;
        pollfd pf{p.fd, POLLIN, 0};
        if (PollOrCancel(pf, left) < 0 && errno == ECANCELED) return false;
    }
}

// Sends all of `out` by the deadline; the count of bytes sent.
std::size_t SendAll(Port& p, const Bytes& out, posix::Deadline deadline) {
    std::size_t done = 0;
    while (done < out.size() && p.fd != kNoSocket) {
        const long w = SendSome(p, out.data() + done, out.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Drop(p);
            break;
        }
        const int wait = deadline.PollMs();
        if (wait == 0) break;
        pollfd pf{p.fd, POLLOUT, 0};
        if (PollOrCancel(pf, wait) < 0 && errno == ECANCELED) break;
    }
    return done;
}

std::string Shown(const Bytes& text) {
    return text::SafeText(std::string_view(reinterpret_cast<const char*>(text.data()),
                                               std::min(text.size(), kMaxGreeting)));
}

// Why an open failed, for the one who asked; returns nullptr.
Port* OpenFailed(Port* p, DWORD code, posix::PortState state, const std::string& why) {
    gLastState = state;
    if (p) {
        Drop(*p);
        gPorts.Free(*p);
    }
    gLastFailure = why;
    SetLastError(code);
    return nullptr;
}

// The state of a failure that its code tells alone.
Port* OpenFailed(Port* p, DWORD code, const std::string& why) {
    using posix::PortState;
    const PortState state = code == ERROR_FILE_NOT_FOUND ? PortState::NoServer
                            : code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_PARAMETER
                                ? PortState::RefusedByServer
                                : PortState::Unreachable;
    return OpenFailed(p, code, state, why);
}

// An open cut short from another thread (SetOpenCancel) fails, whatever
// the server answered: its caller is gone or no longer waits for it.
Port* Opened(Port* p) {
    if (OpenCancelled()) return OpenFailed(p, ERROR_GEN_FAILURE, "the open was cut short");
    return p;
}

// A server that ends the connection while it is being opened serves another
// client (ser2net says "Port already in use" and closes) or refuses us; what
// it said is no data of the module's. A TLS server that ends it with a
// fatal alert refused us (our client certificate, mostly): that is named.
Port* ClosedOnUs(Port* p, const Bytes& said) {
    if (p->tls.Alert())
        return OpenFailed(p, ERROR_ACCESS_DENIED, posix::PortState::TlsRefused,
                          HostAndPort(p->config) + ": " + TlsRefusal(p->config, p->tls.Alert()));
    std::string why = "held by another client of " + HostAndPort(p->config);
    if (!said.empty()) why += " (the server said \"" + Shown(said) + "\" and closed)";
    return OpenFailed(p, ERROR_ACCESS_DENIED, posix::PortState::HeldByNetworkClient, why);
}

bool Answered(const Port& p, std::uint8_t command, unsigned atLeast) {
    return p.codec.AnswerTo(command).count >= atLeast;
}

// Asks the server to purge and waits for its answer, which drops what was
// received before it; false when the server did not answer in time. The
// answer is the one naming the buffer asked, and the last of those owed: a
// server answers in the order asked. One that comes after the wait still
// drops what came before it, within a grace of two more reply time-outs.
bool PurgeAndWait(Port& p, std::uint8_t which) {
    Bytes out;
    TelnetCodec::ComPortCommand(PURGE_DATA, &which, 1, out);
    if (posix::Tracing()) TraceSent(p, out);
    // One still unanswered when the next is asked was not answered within
    // its wait: the server is taken as one that does not answer purges, and
    // no later read loses its reply to a grace.
    if (PurgeOwed(p, PURGE_RECEIVE) || PurgeOwed(p, PURGE_TRANSMIT) || PurgeOwed(p, PURGE_BOTH))
        p.purgesUnanswered = true;
    if (SendAll(p, out, posix::Deadline::In(p.config.replyTimeoutMs)) != out.size()) return false;
    ++p.purgesAsked[which];
    if (p.purgesUnanswered) return false;
    if (which != PURGE_TRANSMIT) p.purgeGrace = posix::Deadline::In(3 * p.config.replyTimeoutMs);
    return PumpUntil(p, posix::Deadline::In(p.config.replyTimeoutMs), [&] { return !PurgeOwed(p, which); });
}

// The kind of line a SET-CONTROL value is about (RFC 2217's groups of
// values: outbound flow control, BREAK, DTR, RTS, inbound flow control).
int ControlKind(int value) { return value <= 3 ? 0 : value <= 6 ? 1 : value <= 9 ? 2 : value <= 12 ? 3 : 4; }

constexpr int kNoAnswer = -2;

// The server's answers to our three SET-CONTROL asks (flow control, DTR,
// RTS), among its answers after the first `before`: for each, the first
// answer of its kind; an answer not of one byte (-1) names no kind and is
// taken for the first ask that has none; kNoAnswer where none came.
struct ControlAnswers {
    int of[3] = {kNoAnswer, kNoAnswer, kNoAnswer};
};
ControlAnswers AnswersToControls(const TelnetCodec& codec, unsigned before) {
    ControlAnswers a;
    unsigned malformed = 0;
    for (unsigned n = before + 1; n <= codec.AnswerTo(SET_CONTROL).count; ++n) {
        const int value = codec.ControlAnswer(n);
        if (value < 0) {
            ++malformed;
            continue;
        }
        const int kind = ControlKind(value);
        const int ask = kind == 0 ? 0 : kind == 2 ? 1 : kind == 3 ? 2 : -1;
        if (ask >= 0 && a.of[ask] == kNoAnswer) a.of[ask] = value;
    }
    for (int& of : a.of)
        if (of == kNoAnswer && malformed > 0) {
            of = -1;
            --malformed;
        }
    return a;
}
int ControlAsk(int value) { return ControlKind(value) == 0 ? 0 : ControlKind(value) == 2 ? 1 : 2; }

// A line setting the server answered with another value, as a local driver
// refuses one; told as an open's failure is, since the open is not done yet.
BOOL Refused(const Port& p, const char* setting) {
    gLastState = posix::PortState::RefusedByServer;
    gLastFailure = HostAndPort(p.config) + " refused the line settings: it answered the " + setting +
                   " with another value";
    return Fail(ERROR_INVALID_PARAMETER);
}
// An answer of another length than its command's value (SET-BAUDRATE's 4
// bytes, the others' 1) is a broken answer, no answer that did not come:
// the open fails and names it, as for a contrary one.
BOOL Malformed(const Port& p, const char* setting, std::size_t length, std::size_t expected) {
    gLastState = posix::PortState::RefusedByServer;
    gLastFailure = HostAndPort(p.config) + " refused the line settings: its answer to the " + setting +
                   " was malformed (" + std::to_string(length) + " bytes, not " + std::to_string(expected) + ")";
    return Fail(ERROR_INVALID_PARAMETER);
}
// SET-CONTROL's values as RFC 2217's table names them, for a refusal's message.
std::string ControlName(int value) {
    switch (value) {
        case CONTROL_NO_FLOW: return "no flow control";
        case CONTROL_XONXOFF_FLOW: return "XON/XOFF flow control";
        case CONTROL_HARDWARE_FLOW: return "hardware flow control";
        case CONTROL_BREAK_ON: return "BREAK on";
        case CONTROL_BREAK_OFF: return "BREAK off";
        case CONTROL_DTR_ON: return "DTR on";
        case CONTROL_DTR_OFF: return "DTR off";
        case CONTROL_RTS_ON: return "RTS on";
        case CONTROL_RTS_OFF: return "RTS off";
        default: return value < 0 ? "a value not of one byte" : "value " + std::to_string(value);
    }
}
BOOL RefusedControl(const Port& p, int asked, int answer) {
    gLastState = posix::PortState::RefusedByServer;
    // What was asked and what came, each by itself: an answer may be another
    // line's (a server that answers each twice), not the asked one's state.
    gLastFailure = HostAndPort(p.config) + " refused the line settings: asked for " + ControlName(asked) +
                   ", it answered " + ControlName(answer);
    return Fail(ERROR_INVALID_PARAMETER);
}
BOOL Gone(const Port& p, const char* what) {
    gLastState = posix::PortState::Unreachable;
    gLastFailure = HostAndPort(p.config) + " " + what;
    return Fail(ERROR_GEN_FAILURE);
}

Port* Open(const NetworkPort& config, DWORD disposition, DWORD flags) {
    gLastFailure.clear();
    gLastState = posix::PortState::Free;
    gUnconfirmed.clear();
    if (disposition != OPEN_EXISTING) return OpenFailed(nullptr, ERROR_INVALID_PARAMETER, "not opened as existing");
    if (flags & FILE_FLAG_OVERLAPPED) return OpenFailed(nullptr, ERROR_NOT_SUPPORTED, "overlapped I/O");
    Port* p = gPorts.Claim();
    if (!p) return OpenFailed(nullptr, ERROR_TOO_MANY_OPEN_FILES, "too many network ports open");
    p->config = config;
    p->codec = TelnetCodec();
    if (posix::Tracing()) p->codec.WatchCommands(SeenFromServer, p);
    p->in.clear();
    for (unsigned& asked : p->purgesAsked) asked = 0;
    p->purgesUnanswered = false;
    p->dead = false;
    p->timeouts = {};
    const posix::Deadline deadline = posix::Deadline::In(config.connectTimeoutMs);
    std::string why;
    const std::string where = HostAndPort(config);
    switch (ConnectTcp(config.host, config.port, config.connectTimeoutMs, config.com, p->fd, why)) {
        case ConnectResult::Connected: break;
        case ConnectResult::NoSuchHost: return OpenFailed(p, ERROR_FILE_NOT_FOUND, where + ": " + why);
        case ConnectResult::Refused:
            return OpenFailed(p, ERROR_FILE_NOT_FOUND, where + ": connection refused (no server on that port)");
        default: return OpenFailed(p, ERROR_GEN_FAILURE, where + ": " + why);
    }
    if (config.tls && !p->tls.Start(p->fd, config, deadline, why)) {
        // A handshake that never finished refused nothing: the server is as
        // unreachable as one that does not answer the Telnet negotiation.
        if (p->tls.Unfinished())
            return OpenFailed(p, ERROR_GEN_FAILURE, posix::PortState::Unreachable, where + ": " + why);
        return OpenFailed(p, ERROR_ACCESS_DENIED,
                          p->tls.Alert() ? posix::PortState::TlsRefused : posix::PortState::RefusedByServer,
                          where + ": " + why);
    }
    if (!Telnet(*p)) {
        // The line is the server's; only a server that greets and closes (in
        // use) is to be told from one that serves us.
        PumpUntil(*p, posix::Deadline::In(config.greetingWaitMs), [] { return false; });
        if (p->fd == kNoSocket) return ClosedOnUs(p, p->in);
        p->in.clear();  // a greeting, or bytes the server held from before: no reply to anything of ours
        return Opened(p);
    }
    Bytes out;
    p->codec.Start(out);
    if (posix::Tracing()) TraceSent(*p, out);
    SendAll(*p, out, deadline);
    // The whole negotiation counts against the connect time-out: a server
    // that does not answer is as unreachable as one that does not accept.
    PumpUntil(*p, deadline, [p] { return p->codec.ComPortAgreed() || p->codec.ComPortRefusedOneWay(); });
    // Refused one way, it may still be agreed the other; a server answers in
    // the order asked, so that answer comes at once if it comes at all. One
    // that answers only WONT is no RFC 2217 server, and is not waited for
    // until the connect time-out as if it had not answered.
    if (!p->codec.ComPortAgreed() && p->codec.ComPortRefusedOneWay())
        PumpUntil(*p, deadline.Sooner(posix::Deadline::In(config.replyTimeoutMs)),
                  [p] { return p->codec.ComPortAgreed() || p->codec.ComPortRefused(); });
    if (p->fd == kNoSocket) return ClosedOnUs(p, p->in);
    if (!p->codec.ComPortAgreed() && p->codec.ComPortRefusedOneWay())
        return OpenFailed(p, ERROR_NOT_SUPPORTED, posix::PortState::NoComPortOption,
                          where + " refused the COM port option (is it a raw TCP port?)");
    // A wait cut short is no server's silence: said as the other stages say it.
    if (!p->codec.ComPortAgreed() && OpenCancelled())
        return OpenFailed(p, ERROR_GEN_FAILURE, where + ": the open was cut short");
    if (!p->codec.ComPortAgreed())
        return OpenFailed(p, ERROR_GEN_FAILURE,
                          where + ": no answer to the Telnet negotiation within " +
                              std::to_string(config.connectTimeoutMs) + " ms");
    // What the server held for the port before we came is no reply to us.
    const bool purged = PurgeAndWait(*p, PURGE_BOTH);
    if (p->fd == kNoSocket) return ClosedOnUs(p, p->in);
    if (!purged) gUnconfirmed = "purge";
    p->in.clear();
    return Opened(p);
}

void Port::Close() {
    Drop(*this);
    gPorts.Free(*this);
}

BOOL Port::SetCommState(const DCB& dcb) {
    if (fd == kNoSocket) return Fail(ERROR_GEN_FAILURE);
    if (!Telnet(*this)) return TRUE;  // raw TCP: the server's own settings hold
    // The DCB was checked by SetCommState for every kind: its values are in range.
    // By the DCB's numbering: NOPARITY..SPACEPARITY, ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS.
    static const std::uint8_t kParity[] = {PARITY_NONE, PARITY_ODD, PARITY_EVEN, PARITY_MARK, PARITY_SPACE};
    static const std::uint8_t kStop[] = {STOPSIZE_1, STOPSIZE_1_5, STOPSIZE_2};
    const DWORD baud = dcb.BaudRate;
    const std::uint8_t baudBytes[4] = {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                       static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
    struct Setting {
        std::uint8_t command;
        std::uint8_t value;
        const char* name;
    };
    const Setting settings[] = {
        {SET_DATASIZE, dcb.ByteSize, "data bits"},
        {SET_PARITY, kParity[dcb.Parity], "parity"},
        {SET_STOPSIZE, kStop[dcb.StopBits], "stop bits"},
        {SET_CONTROL, CONTROL_NO_FLOW, "no flow control"},
        {SET_CONTROL, dcb.fDtrControl == DTR_CONTROL_ENABLE ? CONTROL_DTR_ON : CONTROL_DTR_OFF, "DTR"},
        {SET_CONTROL, dcb.fRtsControl == RTS_CONTROL_ENABLE ? CONTROL_RTS_ON : CONTROL_RTS_OFF, "RTS"},
    };
    unsigned before[kServerOffset] = {};
    for (std::uint8_t c : {SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL})
        before[c] = codec.AnswerTo(c).count;
    Bytes out;
    TelnetCodec::ComPortCommand(SET_BAUDRATE, baudBytes, 4, out);
    for (const Setting& s : settings) TelnetCodec::ComPortCommand(s.command, &s.value, 1, out);
    if (posix::Tracing()) TraceSent(*this, out);
    const posix::Deadline deadline = posix::Deadline::In(config.replyTimeoutMs);
    if (SendAll(*this, out, deadline) != out.size()) return Gone(*this, "takes no line settings");
    // One round trip for all: the server answers each command in turn.
    PumpUntil(*this, deadline, [&] {
        return Answered(*this, SET_BAUDRATE, before[SET_BAUDRATE] + 1) && Answered(*this, SET_DATASIZE, before[SET_DATASIZE] + 1) &&
               Answered(*this, SET_PARITY, before[SET_PARITY] + 1) && Answered(*this, SET_STOPSIZE, before[SET_STOPSIZE] + 1) &&
               [&] {
                   const ControlAnswers a = AnswersToControls(codec, before[SET_CONTROL]);
                   return a.of[0] != kNoAnswer && a.of[1] != kNoAnswer && a.of[2] != kNoAnswer;
               }();
    });
    if (fd == kNoSocket) return Gone(*this, "closed the connection while the line was set");
    // An answer that names another value is a refusal, as a local driver's
    // would be; no answer is a server that cannot tell (ser2net on a device
    // without modem lines leaves SET-CONTROL unanswered): named, not fatal.
    std::string unconfirmed;
    auto note = [&](const char* name) { unconfirmed += (unconfirmed.empty() ? "" : ", ") + std::string(name); };
    const auto& b = codec.AnswerTo(SET_BAUDRATE);
    if (b.count > before[SET_BAUDRATE]) {
        if (b.length != 4) return Malformed(*this, "baud rate", b.length, 4);
        if (std::memcmp(b.value, baudBytes, 4) != 0) return Refused(*this, "baud rate");
    } else {
        note("baud rate");
    }
    for (const Setting& s : settings) {
        if (s.command == SET_CONTROL) continue;
        const auto& a = codec.AnswerTo(s.command);
        if (a.count <= before[s.command]) {
            note(s.name);
            continue;
        }
        if (a.length != 1) return Malformed(*this, s.name, a.length, 1);
        if (a.value[0] != s.value) return Refused(*this, s.name);
    }
    // Each SET-CONTROL answer tells the state of one line, and so names the
    // question it answers: DTR on or off answers the DTR ask, RTS the RTS
    // one. The first answer of each kind after our asks is taken; one of a
    // kind asked for no more (a server answering twice) answers nothing and
    // is ignored. An answer not of one byte names nothing: it is taken for
    // the first ask still unanswered. An ask left unanswered (ser2net on a
    // pty leaves DTR and RTS) is a setting the server cannot tell.
    const ControlAnswers controls = AnswersToControls(codec, before[SET_CONTROL]);
    std::string unanswered;
    for (const Setting& s : settings) {
        if (s.command != SET_CONTROL) continue;
        if (const int answer = controls.of[ControlAsk(s.value)]; answer != kNoAnswer) {
            if (answer != s.value) return RefusedControl(*this, s.value, answer);
        } else {
            unanswered += (unanswered.empty() ? "" : ", ") + std::string(s.value <= CONTROL_HARDWARE_FLOW ? "flow control" : s.name);
        }
    }
    if (!unanswered.empty()) note(unanswered.c_str());
    if (!unconfirmed.empty()) gUnconfirmed += (gUnconfirmed.empty() ? "" : ", ") + unconfirmed;
    return TRUE;
}

BOOL Port::Read(void* buffer, DWORD n, DWORD& got) {
    if (fd != kNoSocket) Pump(*this);
    // A server that goes away ends the wait too.
    if (fd != kNoSocket && in.empty() && timeouts.readWaitMs != 0)
        PumpUntil(*this, posix::Deadline::In(timeouts.readWaitMs), [this] { return !in.empty(); });
    // What came before the server went away is still the module's.
    if (in.empty()) return fd == kNoSocket ? Fail(ERROR_GEN_FAILURE) : TRUE;
    const std::size_t k = std::min<std::size_t>(n, in.size());
    std::memcpy(buffer, in.data(), k);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
    got = static_cast<DWORD>(k);
    return TRUE;
}

BOOL Port::Write(const void* buffer, DWORD n, DWORD& done) {
    // A server that closed is seen here, before a write that TCP would still take.
    if (fd != kNoSocket) Pump(*this);
    if (fd == kNoSocket) return Fail(ERROR_GEN_FAILURE);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    Bytes out;
    if (Telnet(*this))
        codec.Encode(bytes, n, out);
    else
        out.assign(bytes, bytes + n);
    const std::size_t sent = SendAll(*this, out, timeouts.WriteDeadline(n));
    if (sent == 0 && n > 0 && fd == kNoSocket) return Fail(ERROR_GEN_FAILURE);
    // The module's bytes of which every encoded byte went out.
    if (sent == out.size()) {
        done = n;
    } else {
        Bytes one;
        for (std::size_t at = 0; done < n; ++done) {
            one.clear();
            if (Telnet(*this)) codec.Encode(bytes + done, 1, one); else one.push_back(bytes[done]);
            if (at + one.size() > sent) break;
            at += one.size();
        }
    }
    return TRUE;
}

BOOL Port::Queues(DWORD& inQueue, DWORD& outQueue) {
    if (fd != kNoSocket) Pump(*this);
    if (fd == kNoSocket && in.empty()) return Fail(ERROR_GEN_FAILURE);
    const unsigned long out = fd != kNoSocket ? UnsentBytes(fd) : 0;
    inQueue = static_cast<DWORD>(in.size());
    outQueue = static_cast<DWORD>(out);
    return TRUE;
}

BOOL Port::Purge(bool received, bool unsent) {
    if (fd != kNoSocket) Pump(*this);
    if (fd == kNoSocket) return Fail(ERROR_GEN_FAILURE);
    if ((received || unsent) && Telnet(*this)) {
        // The server's buffer first, its answer awaited: whatever it held or
        // still had on its way to us before the answer is dropped with it.
        const std::uint8_t which = received && unsent ? PURGE_BOTH : received ? PURGE_RECEIVE : PURGE_TRANSMIT;
        PurgeAndWait(*this, which);
        if (fd == kNoSocket) return Fail(ERROR_GEN_FAILURE);
    }
    if (received) in.clear();
    return TRUE;
}

void SeenFromServer(void* port, const std::uint8_t* command, std::size_t n) {
    TraceCommand(static_cast<const Port*>(port)->config.com, "received", command, n);
}

class NetKind final : public posix::PortKind {
public:
    const char* Name() const override { return "net"; }
    bool Open(const posix::OpenRequest& request, posix::OpenPort*& opened) override {
        const posix::NetworkPortRef port = posix::NetworkPortOf(request.com);
        if (!port) return false;
        opened = net::Open(*port, request.disposition, request.flags);
        return true;
    }
};

}  // namespace

std::string TlsRefusal(const NetworkPort& port, const char* alert) {
    return std::string("the TLS server refused us with its alert \"") + alert + "\" (our client certificate: " +
           (port.cert.empty() ? std::string("none configured") : text::SafeText(port.cert)) + ")";
}

posix::PortKind& Kind() {
    static NetKind kind;
    return kind;
}

std::string LastOpenFailure() { return gLastFailure; }
posix::PortState LastOpenState() { return gLastState; }
std::string LastUnconfirmedSettings() { return gUnconfirmed; }
}  // namespace serial::net
