// SPDX-License-Identifier: MIT
#include "telnet_codec.h"

namespace serial::net {

using namespace telnet;

// Gives nullptr for a byte that is none of the five, so the result has to be checked before it is
// printed.
const char* telnet::VerbName(std::uint8_t verb) {
    switch (verb) {
        case WILL: return "WILL";
        case WONT: return "WONT";
        case DO: return "DO";
        case DONT: return "DONT";
        case SB: return "SB";
        default: return nullptr;
    }
}

const char* telnet::OptionName(std::uint8_t option) {
    switch (option) {
        case BINARY: return "BINARY";
        case ECHO: return "ECHO";
        case SGA: return "SGA";
        case COM_PORT: return "COM-PORT-OPTION";
        default: return nullptr;
    }
}

// The table is positional: a name's place is its command code, from 0 for SIGNATURE to 12 for
// PURGE-DATA. A server's answer code has to be brought down by kServerOffset first, or it falls
// past the end and gives nullptr.
const char* telnet::CommandName(std::uint8_t command) {
    static const char* const kNames[] = {
        "SIGNATURE",          "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
        "SET-STOPSIZE",       "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
        "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
        "PURGE-DATA"};
    return command < sizeof kNames / sizeof kNames[0] ? kNames[command] : nullptr;
}

// The same value means different things under different commands: 2 is ODD for SET_PARITY but the
// stop size 2 for SET_STOPSIZE. Commands without a case here, such as the baud rate, give nullptr.
const char* telnet::ValueName(std::uint8_t command, std::uint8_t value) {
    switch (command) {
        case SET_PARITY: {
            static const char* const kParity[] = {"REQUEST", "NONE", "ODD", "EVEN", "MARK", "SPACE"};
            return value < 6 ? kParity[value] : nullptr;
        }
        case SET_STOPSIZE: {
            static const char* const kStop[] = {"REQUEST", "1", "2", "1.5"};
            return value < 4 ? kStop[value] : nullptr;
        }
        case SET_CONTROL:
            switch (value) {
                case 0: return "FLOW-REQUEST";
                case CONTROL_NO_FLOW: return "NO-FLOW";
                case CONTROL_XONXOFF_FLOW: return "XONXOFF-FLOW";
                case CONTROL_HARDWARE_FLOW: return "HARDWARE-FLOW";
                case 4: return "BREAK-REQUEST";
                case CONTROL_BREAK_ON: return "BREAK-ON";
                case CONTROL_BREAK_OFF: return "BREAK-OFF";
                case 7: return "DTR-REQUEST";
                case CONTROL_DTR_ON: return "DTR-ON";
                case CONTROL_DTR_OFF: return "DTR-OFF";
                case 10: return "RTS-REQUEST";
                case CONTROL_RTS_ON: return "RTS-ON";
                case CONTROL_RTS_OFF: return "RTS-OFF";
                default: return nullptr;
            }
        case PURGE_DATA:
            switch (value) {
                case PURGE_RECEIVE: return "RECEIVE";
                case PURGE_TRANSMIT: return "TRANSMIT";
                case PURGE_BOTH: return "BOTH";
                default: return nullptr;
            }
        default: return nullptr;
    }
}

// The slot shared by us_, him_ and flips_. ECHO has a name above but no slot, so Negotiate refuses
// it like an unknown option.
int TelnetCodec::Index(std::uint8_t option) {
    switch (option) {
        case BINARY: return kBinary;
        case SGA: return kSga;
        case COM_PORT: return kCom;
        default: return -1;
    }
}

// Asks for each option in both directions, 18 bytes on a fresh codec. Only a side that is still No
// is asked for, so a repeated call sends nothing for one that is pending or on.
void TelnetCodec::Start(std::vector<std::uint8_t>& toServer) {
    for (const std::uint8_t option : {BINARY, SGA, COM_PORT}) {
        const int i = Index(option);
        if (us_[i] == Q::No) {
            // Marks the request as pending, so that Negotiate takes the server's DO as the answer
            // to it and does not answer back.
            us_[i] = Q::WantYes;
            toServer.insert(toServer.end(), {IAC, WILL, option});
        }
        if (him_[i] == Q::No) {
            him_[i] = Q::WantYes;
            toServer.insert(toServer.end(), {IAC, DO, option});
        }
    }
}

// RFC 1143's rules without the queue bit: we never change our mind while a
// request is pending, so it is not needed.
void TelnetCodec::Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& toServer) {
    const int i = Index(option);
    const bool about_him = verb == WILL || verb == WONT;  // the server's side of the option
    const bool on = verb == WILL || verb == DO;
    // The reply speaks of the same side from our end: WILL is met with DO or DONT, DO with WILL or
    // WONT.
    const std::uint8_t yes = about_him ? DO : WILL, no = about_him ? DONT : WONT;
    if (i < 0) {
        // Unknown options are refused; a refusal of one is not answered (it is already off).
        if (on) toServer.insert(toServer.end(), {IAC, no, option});
        return;
    }
    Q& q = about_him ? him_[i] : us_[i];
    const Q before = q;
    switch (q) {
        case Q::No:
            if (on) {
                // flips_ counts both sides of an option together, turning on and turning off
                // alike. At the limit the side stays No, so a server that keeps toggling cannot
                // keep the exchange going.
                if (flips_[i] < kMaxFlips) {
                    q = Q::Yes;
                    toServer.insert(toServer.end(), {IAC, yes, option});
                } else {
                    toServer.insert(toServer.end(), {IAC, no, option});
                }
            }
            break;
        case Q::Yes:
            // A repeated request for what is already on gets no reply; answering it could set both
            // ends acknowledging each other without end.
            if (!on) {
                q = Q::No;
                toServer.insert(toServer.end(), {IAC, no, option});
            }
            break;
        case Q::WantNo: q = Q::No; break;  // an agreement, or an error; off either way
        // This is the reply to our own request, so only the state changes and nothing is sent.
        case Q::WantYes: q = on ? Q::Yes : Q::No; break;
    }
    // Refusing once the option flipped too often answers only requests to turn
    // it on, each with one refusal: a server insisting gets one line per try.
    if (q != before && (before == Q::Yes || q == Q::Yes)) ++flips_[i];
}

void TelnetCodec::Subnegotiation() {
    // IAC SB COM-PORT-OPTION command value... IAC SE; the server's answers are command + 100.
    if (sbOverflow_ || sbLength_ < 2 || sb_[0] != COM_PORT) return;
    const std::uint8_t code = sb_[1];
    // The lower bound is tested first, so the index below cannot go negative. With the offset of
    // 100, code 101 lands in answers_[1].
    if (code < kServerOffset || code - kServerOffset >= kCommands) return;
    Answer& a = answers_[code - kServerOffset];
    const std::size_t length = sbLength_ - 2;
    ++a.count;
    // The full length is kept even when a.value holds only the first bytes of it, so a reader has
    // to bound itself by both.
    a.length = length;
    for (std::size_t k = 0; k < length && k < sizeof a.value; ++k) a.value[k] = sb_[2 + k];
    if (code == SET_CONTROL + kServerOffset)
        controls_[a.count % kKeptControls] = static_cast<std::int16_t>(length == 1 ? sb_[2] : -1);
    // Counted per kind of purge; the test against 4 also bounds the index.
    if (code == PURGE_DATA + kServerOffset && length == 1 && sb_[2] < 4) ++purges_[sb_[2]];
}

// Answers are numbered from 1, and number n sits in slot n % kKeptControls until a newer one
// overwrites it. If 4 were kept and 10 had come, only 7 to 10 could be asked for. The result is -1
// for a number not yet reached, one overwritten, or an answer that did not carry exactly one byte.
int TelnetCodec::ControlAnswer(unsigned n) const {
    const unsigned count = answers_[SET_CONTROL].count;
    if (n == 0 || n > count || count - n >= kKeptControls) return -1;
    return controls_[n % kKeptControls];
}

void TelnetCodec::Put(std::uint8_t byte, std::vector<std::uint8_t>& data) {
    data.push_back(byte);
    // A running total: it is not lowered when Feed later drops the bytes for a purge.
    ++dataSeen_;
}

// Takes the stream in pieces of any size: the state, the verb and the subnegotiation gathered so
// far live in members, so a command may be split between two calls at any byte. Data is appended
// to `data` and replies to `toServer`.
void TelnetCodec::Feed(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>& data,
                       std::vector<std::uint8_t>& toServer) {
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t c = p[k];
        switch (state_) {
            case State::Cr:
                // Without BINARY a CR comes as CR NUL or CR LF; the NUL is no data.
                state_ = State::Data;
                // The CR itself was already delivered. Anything but NUL is handled as ordinary
                // input, so the LF of CR LF is kept and an IAC still starts a command.
                if (c == 0) break;
                [[fallthrough]];
            case State::Data:
                if (c == IAC) {
                    afterIac_ = State::Data;
                    state_ = State::Iac;
                } else {
                    Put(c, data);
                    // Only a confirmed BINARY on the server's side counts; while it is pending, CR
                    // NUL is still reduced to CR.
                    if (c == '\r' && him_[kBinary] != Q::Yes) state_ = State::Cr;
                }
                break;
            case State::Iac:
                switch (c) {
                    case IAC: Put(IAC, data); state_ = afterIac_; break;
                    case WILL: case WONT: case DO: case DONT: verb_ = c; state_ = State::Verb; break;
                    case SB: sbLength_ = 0; sbOverflow_ = false; state_ = State::Sb; break;
                    default: state_ = State::Data; break;  // NOP, GA, AYT...: nothing to do here
                }
                break;
            case State::Verb:
                // The observer hears of the verb before it is acted on; the bytes are a local
                // array, gone after the call.
                if (seen_) {
                    const std::uint8_t command[2] = {verb_, c};
                    seen_(seenContext_, command, 2);
                }
                Negotiate(verb_, c, toServer);
                state_ = State::Data;
                break;
            case State::Sb:
                // Bytes beyond the limit are dropped but still scanned, so the closing IAC SE is
                // found and the stream stays in step.
                if (c == IAC)
                    state_ = State::SbIac;
                else if (sbLength_ < kMaxSubnegotiation)
                    sb_[sbLength_++] = c;
                else
                    sbOverflow_ = true;
                break;
            case State::SbIac:
                if (c == IAC) {
                    if (sbLength_ < kMaxSubnegotiation)
                        sb_[sbLength_++] = IAC;
                    else
                        sbOverflow_ = true;
                    state_ = State::Sb;
                } else if (c == SE) {
                    if (seen_ && !sbOverflow_) {
                        std::uint8_t command[1 + kMaxSubnegotiation];
                        command[0] = SB;
                        for (std::size_t i = 0; i < sbLength_; ++i) command[1 + i] = sb_[i];
                        seen_(seenContext_, command, 1 + sbLength_);
                    }
                    Subnegotiation();
                    // The server's purge answer marks a place in the stream: what came before it
                    // is stale, what follows is not. "AB", the answer and "CD" in one call leave
                    // "CD". Everything in `data` goes, including what the caller had there before
                    // the call.
                    if (!sbOverflow_ && sbLength_ >= 3 && sb_[0] == COM_PORT &&
                        sb_[1] == PURGE_DATA + kServerOffset && (sb_[2] == PURGE_RECEIVE || sb_[2] == PURGE_BOTH))
                        data.clear();
                    state_ = State::Data;
                } else {
                    // A broken subnegotiation: dropped, and the command after IAC taken as one.
                    state_ = State::Iac;
                    // Has the loop read this byte again as the command after IAC, so a WILL here
                    // is negotiated and not lost. At k = 0 the unsigned index wraps and the loop's
                    // ++k brings it back to 0.
                    --k;
                }
                break;
        }
    }
}

// Here our own side of BINARY decides, not the server's. Without it 0D FF goes out as 0D 00 FF FF,
// with it as 0D FF FF.
void TelnetCodec::Encode(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>& toServer) const {
    const bool binary = us_[kBinary] == Q::Yes;
    for (std::size_t k = 0; k < n; ++k) {
        toServer.push_back(p[k]);
        if (p[k] == IAC) toServer.push_back(IAC);
        else if (p[k] == '\r' && !binary) toServer.push_back(0);
    }
}

// `command` is the client's code, without kServerOffset. An IAC within the value is doubled, so 00
// FF is sent as 00 FF FF; a single one would be read as the start of a command and break the
// subnegotiation.
void TelnetCodec::ComPortCommand(std::uint8_t command, const std::uint8_t* value, std::size_t n,
                                 std::vector<std::uint8_t>& toServer) {
    toServer.insert(toServer.end(), {IAC, SB, COM_PORT, command});
    for (std::size_t k = 0; k < n; ++k) {
        toServer.push_back(value[k]);
        if (value[k] == IAC) toServer.push_back(IAC);
    }
    toServer.insert(toServer.end(), {IAC, SE});
}

}  // namespace serial::net
