// SPDX-License-Identifier: MIT
#include "arguments.h"

#include "ModuleActions.h"
#include "safe_text.h"

#include <cstring>

namespace cli {

const char kUsage[] =
    "usage: tolvo_serial_io [--json] [--trace] COM ACTION...|-   ACTION: send-byte VALUE [--input] | send-bit BIT | "
    "read [--wait MS] [--until-cr]";

const char kHelp[] =
    "Usage: tolvo_serial_io [--json] [--trace] COM ACTION...\n"
    "       tolvo_serial_io [--json] [--trace] COM -\n"
    "Runs the actions of tolvo_serial_sample on COM 1-128, in order, on one open\n"
    "of the port (9600 baud, 8N1, DTR and RTS on, held exclusively). With - the\n"
    "actions come from standard input, one line each, each answered at once;\n"
    "the end of the input closes the port.\n"
    "\n"
    "Actions:\n"
    "  send-byte VALUE [--input]  the output frame of VALUE (0-255, or 0x00-0xff),\n"
    "                             with the letter I when --input is given, else O\n"
    "  send-bit BIT               the single-bit frame of bit BIT (0-7)\n"
    "  read [--wait MS] [--until-cr]\n"
    "                             drops what is queued, asks for the inputs (I CR),\n"
    "                             waits MS milliseconds (default 100, at most 60000),\n"
    "                             with --until-cr only until a CR came, and prints\n"
    "                             the reply on one line, control bytes and invalid\n"
    "                             UTF-8 escaped (\\r, \\n, \\t, \\\\, \\xNN)\n"
    "Numbers are decimal, without leading zeros (a byte also 0x00-0xff).\n"
    "\n"
    "Options:\n"
    "  --json     one JSON object per action, one per line; a failure as one too\n"
    "  --trace    a line on stderr for every call on the port and every step of a\n"
    "             network port's open, the bytes in hex (as TOLVO_SERIAL_TRACE=-;\n"
    "             TOLVO_SERIAL_TRACE=FILE writes it to FILE)\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "  --         ends the options\n"
    "\n"
    "Exit status: 0 done; 1 a read got no reply; 2 bad arguments (nothing opened);\n"
    "3 the port cannot be opened (the reason on stderr); 4 the port went away (a\n"
    "frame not written whole, or a hang-up during a read); 5 the output could not\n"
    "be written; 6 with -, standard input could not be read.\n";

namespace {

// An empty string and one longer than maxLength are refused before any character is looked at. The
// length limit is what lets Decimal add up digits without an overflow check.
bool AllDigits(const char* s, int maxLength) {
    const size_t n = std::strlen(s);
    if (n == 0 || n > static_cast<size_t>(maxLength)) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

enum class Number { Ok, NotOne, LeadingZero, TooBig };

// Decimal without sign or spaces. A leading zero is refused: a shell reads
// 0201 as octal, and a byte sent as the other reading is a wrong output.
Number Decimal(const char* s, unsigned max, unsigned& out) {
    if (!AllDigits(s, 10)) return Number::NotOne;
    if (s[0] == '0' && s[1]) return Number::LeadingZero;
    unsigned long long v = 0;
    for (const char* p = s; *p; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > max) return Number::TooBig;
    out = static_cast<unsigned>(v);
    return Number::Ok;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Number ByteValue(const char* s, unsigned char& out) {
    unsigned v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        const char* p = s + 2;
        if (!*p || std::strlen(p) > 8) return Number::NotOne;
        for (; *p; ++p) {
            const int d = HexDigit(*p);
            if (d < 0) return Number::NotOne;
            v = v * 16 + static_cast<unsigned>(d);
        }
        if (v > 255) return Number::TooBig;
    } else {
        const Number n = Decimal(s, 255, v);
        if (n != Number::Ok) return n;
    }
    out = static_cast<unsigned char>(v);
    return Number::Ok;
}

Number ComNumber(const char* s, int& out) {
    // "COM64" as Windows names it is the same as "64".
    if ((s[0] == 'C' || s[0] == 'c') && (s[1] == 'O' || s[1] == 'o') && (s[2] == 'M' || s[2] == 'm')) s += 3;
    unsigned v = 0;
    const Number n = Decimal(s, 128, v);
    if (n != Number::Ok) return n;
    if (v < 1) return Number::TooBig;
    out = static_cast<int>(v);
    return Number::Ok;
}

// The user's own words, quoted back safely.
std::string Quoted(const char* s) { return "'" + text::SafeText(s) + "'"; }

// What is wrong with a number, after the quoted word.
std::string NumberProblem(Number n, const char* word, const std::string& whatItIsNot) {
    if (n == Number::LeadingZero)
        return Quoted(word) + " has a leading zero: numbers are decimal and written without one (a byte also as 0x..), "
                              "so that none is read as octal";
    return Quoted(word) + " is no " + whatItIsNot;
}

// Options of an action, which stand right after it, and so among the words.
bool ActionOption(const char* a) {
    return std::strcmp(a, "--input") == 0 || std::strcmp(a, "--until-cr") == 0 || std::strcmp(a, "--wait") == 0 ||
           std::strncmp(a, "--wait=", 7) == 0;
}

// "-x" and "--xyz" are options; "-" (standard input) and "-1" (a number, told
// as a bad one by its action) are not.
bool LooksLikeOption(const char* a) { return a[0] == '-' && a[1] && !(a[1] >= '0' && a[1] <= '9'); }

bool ParseActions(const std::vector<const char*>& words, size_t first, std::vector<Action>& actions,
                  std::string& error) {
    for (size_t i = first; i < words.size(); ++i) {
        const char* w = words[i];
        const auto next = [&]() -> const char* { return i + 1 < words.size() ? words[++i] : nullptr; };
        const auto following = [&](const char* option) {
            return i + 1 < words.size() && std::strcmp(words[i + 1], option) == 0;
        };
        Action a;
        if (std::strcmp(w, "send-byte") == 0) {
            a.kind = Action::Kind::SendByte;
            const char* v = next();
            if (!v) {
                error = "send-byte: no VALUE given";
                return false;
            }
            const Number n = ByteValue(v, a.value);
            if (n != Number::Ok) {
                error = "send-byte: " + NumberProblem(n, v, "byte value (0-255, or 0x00-0xff)");
                return false;
            }
            if (following("--input")) {
                a.input = true;
                ++i;
            }
        } else if (std::strcmp(w, "send-bit") == 0) {
            a.kind = Action::Kind::SendBit;
            const char* v = next();
            unsigned bit = 0;
            if (!v) {
                error = "send-bit: no BIT given";
                return false;
            }
            const Number n = Decimal(v, 7, bit);
            if (n != Number::Ok) {
                error = "send-bit: " + NumberProblem(n, v, "bit number (0-7)");
                return false;
            }
            a.bit = static_cast<int>(bit);
        } else if (std::strcmp(w, "read") == 0) {
            a.kind = Action::Kind::Read;
            a.waitMs = kReplyWaitMs;
            // Its options in either order, each once.
            bool waitGiven = false;
            for (;;) {
                const char* ms = nullptr;
                if (!a.untilCr && following("--until-cr")) {
                    a.untilCr = true;
                    ++i;
                    continue;
                }
                if (!waitGiven && following("--wait")) {
                    ++i;
                    ms = next();
                    if (!ms) {
                        error = "read: --wait needs MS";
                        return false;
                    }
                } else if (!waitGiven && i + 1 < words.size() && std::strncmp(words[i + 1], "--wait=", 7) == 0) {
                    ms = words[++i] + 7;
                } else {
                    break;
                }
                waitGiven = true;
                const Number n = Decimal(ms, kMaxWaitMs, a.waitMs);
                if (n != Number::Ok) {
                    error = "read: --wait " +
                            NumberProblem(n, ms, "time in milliseconds (0-" + std::to_string(kMaxWaitMs) + ")");
                    return false;
                }
            }
        } else if (std::strcmp(w, "--input") == 0) {
            error = "--input belongs right after send-byte VALUE";
            return false;
        } else if (std::strncmp(w, "--wait", 6) == 0 || std::strcmp(w, "--until-cr") == 0) {
            error = std::string(std::strncmp(w, "--wait", 6) == 0 ? "--wait" : "--until-cr") +
                    " belongs right after read";
            return false;
        } else if (std::strcmp(w, "-") == 0) {
            error = "- (the actions from standard input) stands alone after COM";
            return false;
        } else {
            error = "unknown action " + Quoted(w) + " (send-byte, send-bit, read)";
            return false;
        }
        actions.push_back(a);
    }
    return true;
}

}  // namespace

const char* ActionName(Action::Kind kind) {
    switch (kind) {
        case Action::Kind::SendByte: return "send-byte";
        case Action::Kind::SendBit: return "send-bit";
        case Action::Kind::Read: return "read";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so that a
    // compiler can warn when a new Kind lacks its name.
    return "";
}

Parsed ParseArguments(int argc, const char* const* argv, Plan& plan, std::string& error) {
    plan = Plan{};
    // Options first, wherever they stand, so that --help always wins; after
    // "--" every word is a word.
    std::vector<const char*> words;
    const char* unknown = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!optionsEnded) {
            if (std::strcmp(a, "--") == 0) {
                optionsEnded = true;
                continue;
            }
            if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return Parsed::Help;
            if (std::strcmp(a, "--version") == 0) return Parsed::Version;
            if (std::strcmp(a, "--json") == 0) {
                plan.json = true;
                continue;
            }
            if (std::strcmp(a, "--trace") == 0) {
                plan.trace = true;
                continue;
            }
            if (LooksLikeOption(a) && !ActionOption(a)) {
                if (!unknown) unknown = a;
                continue;
            }
        }
        words.push_back(a);
    }
    if (unknown) {
        error = "unknown option " + Quoted(unknown) + " (--json, --trace, --help, --version)";
        return Parsed::Bad;
    }
    if (words.empty()) {
        error = "no COM number given";
        return Parsed::Bad;
    }
    const Number n = ComNumber(words[0], plan.com);
    if (n != Number::Ok) {
        error = NumberProblem(n, words[0], "COM number (1-128)");
        return Parsed::Bad;
    }
    if (words.size() == 2 && std::strcmp(words[1], "-") == 0) {
        plan.fromInput = true;
        return Parsed::Run;
    }
    if (!ParseActions(words, 1, plan.actions, error)) return Parsed::Bad;
    if (plan.actions.empty()) {
        error = "no action given for COM " + std::to_string(plan.com);
        return Parsed::Bad;
    }
    return Parsed::Run;
}

bool ParseActionLine(const std::string& line, std::vector<Action>& actions, std::string& error) {
    actions.clear();
    // Words are C strings below: a zero byte would cut one short, and the
    // rest of it be lost without a word.
    if (line.find('\0') != std::string::npos) {
        error = "a line with a zero byte";
        return false;
    }
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : line + ' ') {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    std::vector<const char*> words;
    for (const std::string& t : tokens) words.push_back(t.c_str());
    return ParseActions(words, 0, actions, error);
}

}  // namespace cli
