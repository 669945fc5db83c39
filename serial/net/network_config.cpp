// SPDX-License-Identifier: MIT
#include "network_config.h"

#include "network_config_files.h"

#include <algorithm>
#include <cstdlib>

namespace serial::net {
namespace {

constexpr int kMaxCom = 128;

bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Decimal in [lo, hi], no sign, no leading zero but "0" itself.
bool ParseNumber(std::string_view s, long lo, long hi, long& out) {
    if (!IsDigits(s) || s.size() > 6 || (s.size() > 1 && s[0] == '0')) return false;
    out = std::strtol(std::string(s).c_str(), nullptr, 10);
    return out >= lo && out <= hi;
}

bool IsHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}
bool IsV6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// A host the C library would take as an IPv4 address in one of inet_aton's
// forms (0177.0.0.1, 0x7f.1, 2130706433, 127.1), or one whose last label is
// all digits, as no top-level domain is: not a dotted quad, it reads as
// another address than it connects to, or is no name at all.
bool IsOtherIpv4Form(const std::string& host) {
    const Ipv4Form form = Ipv4FormOf(host);
    if (form != Ipv4Form::None) return form == Ipv4Form::Other;
    std::string_view last = host;
    if (!last.empty() && last.back() == '.') last.remove_suffix(1);
    const std::size_t dot = last.rfind('.');
    return IsDigits(dot == std::string_view::npos ? last : last.substr(dot + 1));
}

// Fills mode, tls, host and port from the URL; an empty result means it was taken.
std::string ParseUrl(std::string_view url, NetworkPort& p) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return "no scheme (rfc2217:// or tcp://)";
    const std::string_view scheme = url.substr(0, sep);
    if (scheme == "rfc2217" || scheme == "rfc2217+tls")
        p.mode = Mode::Rfc2217;
    else if (scheme == "tcp" || scheme == "tcp+tls")
        p.mode = Mode::RawTcp;
    else
        return "unknown scheme (rfc2217, tcp, rfc2217+tls or tcp+tls)";
    p.tls = scheme.size() > 4 && scheme.substr(scheme.size() - 4) == "+tls";
    std::string_view rest = url.substr(sep + 3);
    std::string_view host;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return "an IPv6 address without its closing ]";
        host = rest.substr(1, close - 1);
        if (host.empty() || host.size() > 45) return "a bad IPv6 address";
        for (char c : host)
            if (!IsV6Char(c)) return "a bad IPv6 address";
        if (!IsIpv6Address(std::string(host))) return "a bad IPv6 address";
        rest = rest.substr(close + 1);
        if (rest.empty() || rest[0] != ':') return "no :PORT after the host";
        rest = rest.substr(1);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) return "no :PORT after the host";
        host = rest.substr(0, colon);
        if (host.empty() || host.size() > 253) return "no host";
        for (char c : host)
            if (!IsHostNameChar(c)) return "a host name may hold letters, digits, '-', '_' and '.' only";
        if (IsOtherIpv4Form(std::string(host)))
            return "an IPv4 address is four decimal numbers 0-255 with no leading zeros, e.g. 192.0.2.1";
        rest = rest.substr(colon + 1);
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    long port = 0;
    if (!ParseNumber(rest, 1, 65535, port)) return "the port must be a number 1-65535";
    p.host = std::string(host);
    p.port = std::to_string(port);
    p.url = std::string(url);
    return {};
}

std::string ApplySetting(std::string_view word, NetworkPort& p) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return "a setting is KEY=VALUE";
    const std::string_view key = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    // A value in double quotes may hold blanks and "#" (C:\Program Files\...);
    // the quotes are not part of it, and a quote anywhere else is refused
    // rather than guessed at.
    if (!value.empty() && value[0] == '"') {
        if (value.size() < 2 || value.back() != '"') return std::string(key) + ": a quoted value needs its closing \"";
        value = value.substr(1, value.size() - 2);
    }
    if (value.find('"') != std::string_view::npos)
        return std::string(key) + ": a value may be quoted as a whole only (KEY=\"VALUE\")";
    struct Timed {
        const char* key;
        int NetworkPort::*field;
        long lo, hi;
    };
    static const Timed kTimes[] = {{"connect-timeout", &NetworkPort::connectTimeoutMs, 1, 60000},
                                   {"reply-timeout", &NetworkPort::replyTimeoutMs, 1, 10000},
                                   {"greeting-wait", &NetworkPort::greetingWaitMs, 0, 10000}};
    for (const Timed& t : kTimes) {
        if (key != t.key) continue;
        long ms = 0;
        if (!ParseNumber(value, t.lo, t.hi, ms))
            return std::string(t.key) + " takes milliseconds, " + std::to_string(t.lo) + "-" + std::to_string(t.hi);
        p.*t.field = static_cast<int>(ms);
        return {};
    }
    static const std::pair<const char*, std::string NetworkPort::*> kFiles[] = {
        {"ca", &NetworkPort::ca}, {"cert", &NetworkPort::cert}, {"key", &NetworkPort::key}};
    for (const auto& f : kFiles) {
        if (key != f.first) continue;
        if (!IsAbsolutePath(value)) return std::string(f.first) + " takes an absolute file name";
        // Such a name would reach a terminal as it stands in a failure, or be cut at a NUL.
        for (const char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return std::string(f.first) + ": a file name without control characters";
        p.*f.second = std::string(value);
        return {};
    }
    return "unknown setting (connect-timeout, reply-timeout, greeting-wait, ca, cert, key)";
}

// Words split at blanks, but not at one inside double quotes: a quote that
// is not closed runs to the line's end, where ApplySetting refuses it.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '"') quoted = !quoted;
            ++i;
        }
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

bool Append(std::string& out, const char* buf, std::size_t n) {
    out.append(buf, n);
    if (out.size() <= kMaxFileBytes) return false;
    const std::size_t last = out.find_last_of("\r\n", kMaxFileBytes - 1);
    out.resize(last == std::string::npos ? 0 : last + 1);
    return true;
}

// Where a comment starts: a "#" at the start or after a blank. One inside
// a word is part of it (a file name may hold it; a URL never does, so
// "tcp://h:1#x" is reported, not taken as port 1).
// Inside a quoted value a "#" is the value's too.
std::size_t CommentAt(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (!quoted && line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return i;
    }
    return std::string_view::npos;
}

void ParseNetworkPorts(std::string_view text, const std::string& fileName, NetworkConfig& config) {
    // Editors on Windows write a byte-order mark: UTF-8's is skipped; a
    // UTF-16 file would fail on every line, so it is told once, as a whole.
    if (text.size() >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff'))) {
        config.problems.push_back({fileName, 0, "the file is UTF-16; save it as UTF-8; no port of it is configured"});
        return;
    }
    if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
    int firstLine[kMaxCom + 1] = {};  // of this text: where each COM number was named
    int lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A line ends at LF, CR LF, CR alone (old Mac files) or CR CR LF
        // (CR LF written once more through a text-mode stream): each is one end.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        while (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;
        if (pos == end) pos = end + 1;
        ++lineNo;
        const std::size_t hash = CommentAt(line);
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        const auto words = Words(line);
        if (words.empty()) continue;
        auto problem = [&](const std::string& what) { config.problems.push_back({fileName, lineNo, what}); };
        long com = 0;
        if (!ParseNumber(words[0], 1, kMaxCom, com)) {
            problem("the line must start with a COM number 1-128");
            continue;
        }
        // A COM number whose line is refused is no network port: said, as
        // it opens the serial port of that number, another device.
        const std::string stays = " (COM " + std::to_string(com) + " stays the serial port of that number)";
        if (words.size() < 2) {
            problem("no URL after the COM number" + stays);
            continue;
        }
        NetworkPort p;
        p.com = static_cast<int>(com);
        p.file = fileName;
        p.line = lineNo;
        std::string why = ParseUrl(words[1], p);
        for (std::size_t i = 2; why.empty() && i < words.size(); ++i) why = ApplySetting(words[i], p);
        if (why.empty() && !p.tls && !(p.ca.empty() && p.cert.empty() && p.key.empty()))
            why = "ca, cert and key are for +tls ports only";
        if (why.empty() && p.cert.empty() != p.key.empty()) why = "cert and key go together";
        if (!why.empty()) {
            problem(why + stays);
            continue;
        }
        auto warning = [&](const std::string& what) { config.problems.push_back({fileName, lineNo, what, false}); };
        if (firstLine[p.com] != 0)
            warning("COM " + std::to_string(p.com) + " again, after line " + std::to_string(firstLine[p.com]) +
                    "; this line takes its place");
        firstLine[p.com] = lineNo;
        // Anyone may read a key that others can: told, as ssh does; the port
        // still works.
        if (!p.key.empty() && OthersMayRead(p.key)) warning("its key file can be read by others; chmod o-r it");
        config.ports[p.com] = p;
    }
}

NetworkConfig LoadNetworkConfig() {
    NetworkConfig config;
    std::string text;
    for (const std::string& f : ConfigFiles()) {
        bool cut = false;
        std::string why;
        if (!ReadSmallFile(f, text, cut, why)) {
            // Its COM numbers are left to the fixed table: said, since that is another device.
            if (!why.empty()) config.problems.push_back({f, 0, why + "; no port of it is configured"});
            continue;
        }
        ParseNetworkPorts(text, f, config);
        if (cut) {
            const int next = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
            config.problems.push_back({f, 0, "is longer than " + std::to_string(kMaxFileBytes / 1024) +
                                                 " KiB; its lines from line " + std::to_string(next) + " on are ignored"});
        }
    }
    return config;
}

std::string ModeName(const NetworkPort& p) {
    return std::string(p.mode == Mode::Rfc2217 ? "rfc2217" : "raw TCP") + (p.tls ? "+TLS" : "");
}

std::string HostAndPort(const NetworkPort& p) {
    const bool v6 = p.host.find(':') != std::string::npos;
    return (v6 ? "[" + p.host + "]" : p.host) + ":" + p.port;
}

}  // namespace serial::net
