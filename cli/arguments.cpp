// SPDX-License-Identifier: MIT
#include "arguments.h"

#include "ModuleActions.h"
#include "safe_text.h"

#include <cstring>

namespace cli {

// main prints this line on stderr below the error for Parsed::Bad. Its words are typed by hand, so
// a new or renamed action has to be changed here, in kHelp, in ActionName and in ParseArguments
// together.
const char kUsage[] =
    "usage: tolvo_serial_io [--json] COM ACTION...   ACTION: send-byte VALUE [--input] | send-bit BIT | "
    "read [--wait MS]";

// The limits and the default wait stand here as plain text, while the parser takes them from
// kMaxWaitMs and kReplyWaitMs; a change of either constant leaves this text behind unless it is
// edited too. The exit statuses repeat the Exit values in main.
const char kHelp[] =
    "Usage: tolvo_serial_io [--json] COM ACTION...\n"
    "Runs the actions of tolvo_serial_sample on COM 1-128, in order, on one open\n"
    "of the port (9600 baud, 8N1, DTR and RTS on, held exclusively).\n"
    "\n"
    "Actions:\n"
    "  send-byte VALUE [--input]  the output frame of VALUE (0-255, or 0x00-0xff),\n"
    "                             with the letter I when --input is given, else O\n"
    "  send-bit BIT               the single-bit frame of bit BIT (0-7)\n"
    "  read [--wait MS]           drops what is queued, asks for the inputs (I CR),\n"
    "                             waits MS milliseconds (default 100, at most 60000)\n"
    "                             and prints the reply on one line, control bytes\n"
    "                             and invalid UTF-8 escaped (\\r, \\n, \\t, \\\\, \\xNN)\n"
    "\n"
    "Options:\n"
    "  --json     one JSON object per action, one per line\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 done; 1 a read got no reply; 2 bad arguments (nothing opened);\n"
    "3 the port cannot be opened (the reason on stderr); 4 a frame was not\n"
    "written whole (the port went away).\n";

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

// Decimal without sign or spaces; false when it is not one or above max.
bool Decimal(const char* s, unsigned max, unsigned& out) {
    // Ten digits reach at most 9999999999, which fits unsigned long long, so the comparison with
    // max sees the true value: 4294967297 is refused instead of wrapping to 1 in a 32-bit
    // unsigned. Leading zeros count as digits, so "007" gives 7 but eleven zeros are refused.
    if (!AllDigits(s, 10)) return false;
    unsigned long long v = 0;
    for (const char* p = s; *p; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    // On failure out keeps its old value, since it is written only after this check.
    if (v > max) return false;
    out = static_cast<unsigned>(v);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A leading 0 without x does not mean octal: "010" is decimal 10. With the prefix, each digit
// shifts the value by 16, so "0x1F" runs 1, then 1 * 16 + 15 = 31.
bool ByteValue(const char* s, unsigned char& out) {
    unsigned v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        const char* p = s + 2;
        // Eight hex digits just fill a 32-bit unsigned, so the loop cannot overflow before the
        // check against 255. A bare "0x" is refused here.
        if (!*p || std::strlen(p) > 8) return false;
        for (; *p; ++p) {
            const int d = HexDigit(*p);
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        if (v > 255) return false;
    } else if (!Decimal(s, 255, v)) {
        return false;
    }
    out = static_cast<unsigned char>(v);
    return true;
}

// The prefix is matched in any mix of cases, and each comparison stops at the end of a short word,
// so nothing past its terminator is read. "COM" alone leaves an empty string, which Decimal
// refuses.
bool ComNumber(const char* s, int& out) {
    // "COM64" as Windows names it is the same as "64".
    if ((s[0] == 'C' || s[0] == 'c') && (s[1] == 'O' || s[1] == 'o') && (s[2] == 'M' || s[2] == 'm')) s += 3;
    unsigned v = 0;
    // Decimal has only an upper limit, so 0 needs its own test.
    if (!Decimal(s, 128, v) || v < 1) return false;
    out = static_cast<int>(v);
    return true;
}

// The user's own words, quoted back safely.
std::string Quoted(const char* s) { return "'" + portlist::SafeText(s) + "'"; }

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

// Works in two passes: the first takes out the options that may stand anywhere, the second reads
// the remaining words as a COM number and its actions. The first bad word ends the parse, and the
// plan is complete only when Run is returned.
Parsed ParseArguments(int argc, const char* const* argv, Plan& plan, std::string& error) {
    plan = Plan{};
    // Options first, wherever they stand, so that --help always wins.
    std::vector<const char*> words;
    // Since --json is dropped before the actions are read, it may even stand between an action and
    // its value: "5 send-byte --json 7" reads as "5 send-byte 7". Between --help and --version,
    // the one given first wins.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return Parsed::Help;
        if (std::strcmp(a, "--version") == 0) return Parsed::Version;
        if (std::strcmp(a, "--json") == 0)
            plan.json = true;
        else
            words.push_back(a);
    }
    if (words.empty()) {
        error = "no COM number given";
        return Parsed::Bad;
    }
    if (!ComNumber(words[0], plan.com)) {
        error = Quoted(words[0]) + " is no COM number (1-128)";
        return Parsed::Bad;
    }
    for (size_t i = 1; i < words.size(); ++i) {
        const char* w = words[i];
        // Takes the following word and moves the loop's own i onto it, so that the loop does not
        // read a value as an action. At the end of the words it returns null and leaves i alone.
        const auto next = [&]() -> const char* { return i + 1 < words.size() ? words[++i] : nullptr; };
        Action a;
        if (std::strcmp(w, "send-byte") == 0) {
            a.kind = Action::Kind::SendByte;
            const char* v = next();
            if (!v) {
                error = "send-byte: no VALUE given";
                return Parsed::Bad;
            }
            if (!ByteValue(v, a.value)) {
                error = "send-byte: " + Quoted(v) + " is no byte value (0-255, or 0x00-0xff)";
                return Parsed::Bad;
            }
            // Only looked at, and consumed just when it matches; any other word stays for the next
            // turn of the loop as an action.
            if (i + 1 < words.size() && std::strcmp(words[i + 1], "--input") == 0) {
                a.input = true;
                ++i;
            }
        } else if (std::strcmp(w, "send-bit") == 0) {
            a.kind = Action::Kind::SendBit;
            const char* v = next();
            unsigned bit = 0;
            if (!v) {
                error = "send-bit: no BIT given";
                return Parsed::Bad;
            }
            // The one-digit limit refuses "07", which Decimal alone would take as 7; Decimal then
            // refuses 8 and 9.
            if (!AllDigits(v, 1) || !Decimal(v, 7, bit)) {
                error = "send-bit: " + Quoted(v) + " is no bit number (0-7)";
                return Parsed::Bad;
            }
            a.bit = static_cast<int>(bit);
        } else if (std::strcmp(w, "read") == 0) {
            a.kind = Action::Kind::Read;
            a.waitMs = kReplyWaitMs;
            const char* ms = nullptr;
            if (i + 1 < words.size() && std::strcmp(words[i + 1], "--wait") == 0) {
                ++i;
                // Whatever follows --wait is taken as its time, even the name of an action: "read
                // --wait send-bit 3" fails on 'send-bit' instead of waiting the default time.
                ms = next();
                if (!ms) {
                    error = "read: --wait needs MS";
                    return Parsed::Bad;
                }
            } else if (i + 1 < words.size() && std::strncmp(words[i + 1], "--wait=", 7) == 0) {
                // Skips the 7 characters of "--wait=". With nothing after them ms is an empty
                // string, not null, so it is refused below instead of falling back to the default.
                ms = words[++i] + 7;
            }
            // Without --wait ms is null and the default set above stands. 0 is a valid time.
            if (ms && !Decimal(ms, kMaxWaitMs, a.waitMs)) {
                error = "read: --wait " + Quoted(ms) + " is no time in milliseconds (0-" +
                        std::to_string(kMaxWaitMs) + ")";
                return Parsed::Bad;
            }
        } else if (std::strcmp(w, "--input") == 0) {
            // The send-byte branch consumes an --input in its proper place, so one that arrives
            // here is misplaced, as in "send-bit 3 --input".
            error = "--input belongs right after send-byte VALUE";
            return Parsed::Bad;
        } else if (std::strncmp(w, "--wait", 6) == 0) {
            // Comparing 6 characters catches both "--wait" and "--wait=50".
            error = "--wait belongs right after read";
            return Parsed::Bad;
        } else {
            error = "unknown action " + Quoted(w) + " (send-byte, send-bit, read)";
            return Parsed::Bad;
        }
        plan.actions.push_back(a);
    }
    // A lone valid COM number, as in "tolvo_serial_io 5", ends here, so a plan returned with Run
    // has at least one action.
    if (plan.actions.empty()) {
        error = "no action given for COM " + std::to_string(plan.com);
        return Parsed::Bad;
    }
    return Parsed::Run;
}

}  // namespace cli
