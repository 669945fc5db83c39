// SPDX-License-Identifier: MIT
#include "report.h"

#include "ModuleActions.h"
#include "safe_text.h"

#include <cstdio>

namespace cli {

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    for (const char ch : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the c < 0x20 test
        // below; as unsigned it reaches the branch for its range.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {  // C0, DEL and C1: a terminal's controls
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {  // U+0080-U+00FF in UTF-8
            // Two bytes carry the code: the top two bits go in the first, the low six in the
            // second. 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out + "\"";
}

// Bytes from 0x80 up pass through unchanged as parts of multi-byte characters, so the input must
// already be valid UTF-8; raw reply bytes go through JsonString instead.
std::string JsonText(const std::string& utf8) {
    std::string out = "\"";
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

// Bytes are written in decimal: 0x41 0x0D gives [65,13], and n == 0 gives [] without reading the
// pointer.
std::string ByteArray(const unsigned char* bytes, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

}  // namespace

std::string ShownReply(const std::string& reply) {
    // Room for every byte as \xNN: a reply is shown whole, whatever it holds.
    return text::SafeText(reply, 4 * static_cast<std::size_t>(kMaxReplyBytes) + 8);
}

// An empty reply still prints its newline, while a read without a reply prints nothing, so the two
// can be told apart.
void PrintText(std::ostream& out, const Outcome& o) {
    if (o.action.kind == Action::Kind::Read && o.replied) out << ShownReply(o.reply) << '\n';
}

// The "ok" rests on the action's kind alone; o.written is not looked at here.
void PrintAnswer(std::ostream& out, const Outcome& o) {
    if (o.action.kind != Action::Kind::Read)
        out << "ok\n";
    else if (o.replied)
        out << "reply " << ShownReply(o.reply) << '\n';
    else
        out << "no reply\n";
}

void PrintJsonError(std::ostream& out, const std::string& message, const std::string& reason, int com) {
    out << "{\"error\":" << JsonText(message) << ",\"reason\":" << JsonText(reason);
    if (com) out << ",\"com\":" << com;
    out << "}\n";
}

void PrintJson(std::ostream& out, int com, const Outcome& o) {
    const Action& a = o.action;
    out << "{\"action\":\"" << ActionName(a.kind) << "\",\"com\":" << com;
    switch (a.kind) {
        case Action::Kind::SendByte:
            // The cast makes the stream print a number even where the value's type is a character
            // type.
            out << ",\"value\":" << static_cast<unsigned>(a.value) << ",\"input\":" << (a.input ? "true" : "false");
            break;
        case Action::Kind::SendBit: out << ",\"bit\":" << a.bit; break;
        case Action::Kind::Read:
            out << ",\"wait_ms\":" << a.waitMs;
            if (a.untilCr) out << ",\"until_cr\":true";
            break;
    }
    out << ",\"sent\":" << ByteArray(o.sent.data(), o.sent.size()) << ",\"written\":" << o.written;
    if (a.kind == Action::Kind::Read) {
        // A reply that came but is empty gives [] and "", not null.
        if (o.replied) {
            out << ",\"reply\":"
                << ByteArray(reinterpret_cast<const unsigned char*>(o.reply.data()), o.reply.size())
                << ",\"text\":" << JsonString(o.reply);
        } else {
            out << ",\"reply\":null,\"text\":null";
        }
    }
    char ms[32];
    // Formatting in a buffer leaves the caller's stream precision and flags untouched; 12.34567 is
    // written as 12.346.
    std::snprintf(ms, sizeof ms, "%.3f", o.ms);
    out << ",\"ms\":" << ms << "}\n";
}

}  // namespace cli
