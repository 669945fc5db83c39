// SPDX-License-Identifier: MIT
// Telnet with the COM port control option, as a pure function over bytes:
// what the server sends goes in, the module's data and the answers owed to
// the server come out. Nothing here touches a socket, so every byte a peer
// may send can be fed to it in a test or by the fuzzer.
//
// Option negotiation follows the "Q method" (RFC 1143): an option's state
// changes only on a request that changes it, so no answer is sent twice;
// an option that keeps flipping is given up on, so a server cannot keep us
// negotiating. Subnegotiations longer than any we use are dropped whole.
#ifndef TOLVO_TELNET_CODEC_H
#define TOLVO_TELNET_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace serial::net {

// <windows.h>, where it came first, names COMMPROP's parity flags so;
// nothing here reads COMMPROP, and RFC 2217's names are kept below.
// (Elsewhere no such name is defined, and undefining it does nothing.)
#undef PARITY_NONE
#undef PARITY_ODD
#undef PARITY_EVEN
#undef PARITY_MARK
#undef PARITY_SPACE

namespace telnet {
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, COM_PORT = 44;  // ECHO only named, for the trace
// COM-PORT-OPTION commands, client to server; the server answers with 100 more.
constexpr std::uint8_t SIGNATURE = 0, SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                       SET_CONTROL = 5, NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7, FLOWCONTROL_SUSPEND = 8,
                       FLOWCONTROL_RESUME = 9, SET_LINESTATE_MASK = 10, SET_MODEMSTATE_MASK = 11,
                       PURGE_DATA = 12, kServerOffset = 100;
// The values of SET-PARITY, SET-STOPSIZE, SET-CONTROL and PURGE-DATA, as RFC 2217's tables name them.
constexpr std::uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4, PARITY_SPACE = 5;
constexpr std::uint8_t STOPSIZE_1 = 1, STOPSIZE_2 = 2, STOPSIZE_1_5 = 3;
constexpr std::uint8_t CONTROL_NO_FLOW = 1, CONTROL_XONXOFF_FLOW = 2, CONTROL_HARDWARE_FLOW = 3,
                       CONTROL_BREAK_ON = 5, CONTROL_BREAK_OFF = 6, CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9,
                       CONTROL_RTS_ON = 11, CONTROL_RTS_OFF = 12;
constexpr std::uint8_t PURGE_RECEIVE = 1, PURGE_TRANSMIT = 2, PURGE_BOTH = 3;

// The names of the above as the trace writes them ("WILL", "COM-PORT-OPTION",
// "SET-BAUDRATE", "DTR-ON"); nullptr for a value without one. A command is
// named by its client number, 0-12: the server's answer to SET-BAUDRATE is
// SET-BAUDRATE too. A value is named for its command (SET-PARITY, SET-STOPSIZE,
// SET-CONTROL, PURGE-DATA).
const char* VerbName(std::uint8_t verb);
const char* OptionName(std::uint8_t option);
const char* CommandName(std::uint8_t command);
const char* ValueName(std::uint8_t command, std::uint8_t value);
}  // namespace telnet

class TelnetCodec {
public:
    // The longest subnegotiation kept; COM-PORT-OPTION's longest answer is
    // 5 bytes (a baud rate), a signature may say more and is of no use here.
    static constexpr std::size_t kMaxSubnegotiation = 64;
    // Flips of one option after which its requests are no longer answered.
    static constexpr int kMaxFlips = 8;

    // The negotiation a client starts: WILL and DO for BINARY, SGA and COM-PORT-OPTION.
    void Start(std::vector<std::uint8_t>& toServer);

    // Takes bytes from the server: data for the module's reader is appended
    // to `data`, answers owed to the server to `toServer`. An answer to a
    // purge of the receive side empties `data`: nothing the server held
    // before it may be shown after it.
    void Feed(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>& data,
              std::vector<std::uint8_t>& toServer);

    // The module's bytes as they go to the server: IAC doubled, and while we
    // may not send binary, CR followed by NUL.
    void Encode(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>& toServer) const;

    // One COM-PORT-OPTION command with its value, IAC in the value doubled.
    static void ComPortCommand(std::uint8_t command, const std::uint8_t* value, std::size_t n,
                               std::vector<std::uint8_t>& toServer);

    // Told of each command the server sends, for the trace: {verb, option}
    // for WILL, WONT, DO and DONT; {SB, what came between IAC SB and IAC SE,
    // IAC doubling undone} for a subnegotiation kept whole.
    using CommandSeen = void (*)(void* context, const std::uint8_t* command, std::size_t n);
    void WatchCommands(CommandSeen seen, void* context) {
        seen_ = seen;
        seenContext_ = context;
    }

    // The server agreed to COM-PORT-OPTION (by DO for our WILL or WILL for our DO).
    bool ComPortAgreed() const { return us_[kCom] == Q::Yes || him_[kCom] == Q::Yes; }
    // The server refused it both ways: it is no RFC 2217 server.
    bool ComPortRefused() const { return us_[kCom] == Q::No && him_[kCom] == Q::No; }
    // The server refused it one way at least (WONT, or DONT, after Start).
    bool ComPortRefusedOneWay() const { return us_[kCom] == Q::No || him_[kCom] == Q::No; }

    // The last answer the server gave to each COM-PORT-OPTION command (1-12),
    // and how many it gave. A value longer than 4 bytes is counted with its
    // length and only its first 4 bytes kept: a malformed answer is still an
    // answer, and one its reader refuses, not one it waits for.
    struct Answer {
        unsigned count = 0;
        std::uint8_t value[4] = {};
        std::size_t length = 0;
    };
    const Answer& AnswerTo(std::uint8_t command) const { return answers_[command < kCommands ? command : 0]; }
    // SET-CONTROL is answered once for each line asked about, so its answers
    // are kept one by one: the value of its n-th answer (counted as
    // AnswerTo(SET_CONTROL).count counts), for the last kKeptControls; -1
    // for an answer not of one byte, or one no longer kept.
    static constexpr unsigned kKeptControls = 8;
    int ControlAnswer(unsigned n) const;
    // PURGE-DATA's answers naming `which` buffer (PURGE_RECEIVE, PURGE_TRANSMIT,
    // PURGE_BOTH): an answer naming another buffer answers another question.
    unsigned PurgeAnswers(std::uint8_t which) const { return which < 4 ? purges_[which] : 0; }
    // Bytes of data seen since the codec was made (before any purge drops them).
    std::size_t DataSeen() const { return dataSeen_; }

private:
    enum class Q : std::uint8_t { No, Yes, WantNo, WantYes };
    enum Known { kBinary, kSga, kCom, kKnown };
    static constexpr std::uint8_t kCommands = 13;
    enum class State : std::uint8_t { Data, Iac, Verb, Sb, SbIac, Cr };

    static int Index(std::uint8_t option);
    void Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& toServer);
    void Subnegotiation();
    void Put(std::uint8_t byte, std::vector<std::uint8_t>& data);

    Q us_[kKnown] = {Q::No, Q::No, Q::No};
    Q him_[kKnown] = {Q::No, Q::No, Q::No};
    int flips_[kKnown] = {};
    State state_ = State::Data;
    State afterIac_ = State::Data;  // Data or Cr: where an IAC IAC in data returns
    std::uint8_t verb_ = 0;
    std::uint8_t sb_[kMaxSubnegotiation];
    std::size_t sbLength_ = 0;
    bool sbOverflow_ = false;
    Answer answers_[kCommands];
    std::int16_t controls_[kKeptControls] = {};
    unsigned purges_[4] = {};
    std::size_t dataSeen_ = 0;
    CommandSeen seen_ = nullptr;
    void* seenContext_ = nullptr;
};

}  // namespace serial::net

#endif
