// SPDX-License-Identifier: MIT
#include "com_numbers.h"

#include "safe_text.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace comnumbers {
namespace {

constexpr const char* kHeader = "tolvo-com-numbers 1";
constexpr std::size_t kMaxLine = 4096;

bool Safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("._:+,@/-").find(static_cast<char>(c)) != std::string::npos;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool HexField(const std::string& s, std::size_t digits) {
    return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) { return Hex(c) >= 0; });
}

// "key=value" with the value unescaped.
bool Field(const std::string& token, const char* key, std::string& value) {
    const std::string prefix = std::string(key) + "=";
    return token.compare(0, prefix.size(), prefix) == 0 && Unescape(token.substr(prefix.size()), value);
}

bool ParseRecord(const std::string& line, Record& r) {
    std::vector<std::string> t;
    std::size_t at = 0;
    for (;;) {
        const std::size_t sp = line.find(' ', at);
        t.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    if (t.size() != 7) return false;
    if (t[0].empty() || t[0].size() > 3 || t[0][0] == '0' ||
        !std::all_of(t[0].begin(), t[0].end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    r.com = std::stoi(t[0]);
    r.adapter.family = t[1];
    const int start = RangeStart(r.adapter.family);
    if (start == 0 || r.com < start || r.com >= start + kRangeSize) return false;
    if (t[2] == "serial") r.key = Key::Serial;
    else if (t[2] == "port") r.key = Key::Port;
    else return false;
    std::string usb;
    if (!Field(t[3], "usb", usb) || usb.size() != 9 || usb[4] != ':' || !HexField(usb.substr(0, 4), 4) ||
        !HexField(usb.substr(5), 4))
        return false;
    r.adapter.usb = usb;
    if (!Field(t[4], "if", r.adapter.iface) || !HexField(r.adapter.iface, 2)) return false;
    if (!Field(t[5], "serial", r.adapter.serial) || !Field(t[6], "port", r.adapter.port)) return false;
    if (r.adapter.port.empty() || (r.key == Key::Serial && r.adapter.serial.empty())) return false;
    return true;
}

bool SameModel(const Adapter& a, const Adapter& b) {
    return a.family == b.family && a.usb == b.usb && a.iface == b.iface;
}

}  // namespace

int RangeStart(const std::string& family) {
    if (family == "ttyUSB") return 33;
    if (family == "ttyACM") return 65;
    return 0;
}

std::string Escape(const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) {
        if (Safe(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

bool Unescape(const std::string& text, std::string& raw) {
    raw.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (Safe(c)) {
            raw += static_cast<char>(c);
            continue;
        }
        if (c != '\\' || i + 3 >= text.size() || text[i + 1] != 'x') return false;
        const int hi = Hex(text[i + 2]), lo = Hex(text[i + 3]);
        if (hi < 0 || lo < 0) return false;
        raw += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

State ParseState(const std::string& text) {
    State s;
    if (text.empty()) return s;
    std::set<int> coms;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    if (line != kHeader) {
        s.damaged = true;
        s.problems.push_back("not a record of COM numbers (its first line is not \"" + std::string(kHeader) +
                             "\"): none of it is used, numbering starts afresh");
        return s;
    }
    for (int n = 2; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        Record r;
        const std::string where = "line " + std::to_string(n) + ": ";
        if (line.size() > kMaxLine || !ParseRecord(line, r)) {
            s.damaged = true;
            s.problems.push_back(where + "not a record, left out");
            continue;
        }
        const auto same = [&](const Record& o) {
            return SameModel(o.adapter, r.adapter) && o.key == r.key && o.adapter.serial == r.adapter.serial &&
                   (r.key == Key::Serial || o.adapter.port == r.adapter.port);
        };
        if (coms.count(r.com) || std::any_of(s.records.begin(), s.records.end(), same)) {
            s.damaged = true;
            s.problems.push_back(where + "COM " + std::to_string(r.com) +
                                 (coms.count(r.com) ? " is given twice" : ": its adapter is given twice") +
                                 ", the later line left out");
            continue;
        }
        coms.insert(r.com);
        s.records.push_back(r);
    }
    if (!text.empty() && text.back() != '\n') {
        s.damaged = true;
        s.problems.push_back("the last line is cut short");
    }
    return s;
}

std::string FormatState(const std::vector<Record>& records) {
    std::vector<Record> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](const Record& a, const Record& b) { return a.com < b.com; });
    std::string out = std::string(kHeader) + "\n";
    out += "# COM numbers of USB serial adapters, given by the udev rule of tolvo-serial-sample.\n";
    out += "# See what is recorded with tolvo_serial_ports; forget a number with tolvo_serial_ports --forget COM.\n";
    for (const Record& r : sorted) {
        out += std::to_string(r.com) + " " + r.adapter.family + " " + (r.key == Key::Serial ? "serial" : "port") +
               " usb=" + Escape(r.adapter.usb) + " if=" + Escape(r.adapter.iface) +
               " serial=" + Escape(r.adapter.serial) + " port=" + Escape(r.adapter.port) + "\n";
    }
    return out;
}

Assignment Assign(std::vector<Record>& records, const Adapter& adapter, const std::vector<Adapter>& others,
                  const Links& links) {
    Assignment a;
    const int start = RangeStart(adapter.family);
    if (start == 0) return a;
    // A number whose link leads to another adapter present now is that one's.
    const auto usable = [&](int com) {
        const auto l = links.find(com);
        return l == links.end() || l->second;
    };
    const bool serialShared =
        !adapter.serial.empty() && std::any_of(others.begin(), others.end(), [&](const Adapter& o) {
            return SameModel(o, adapter) && o.serial == adapter.serial;
        });
    // The same adapter on the same port: a port record, or a serial record last seen here
    // (so that of two adapters with one serial number, the first keeps its number).
    for (const Record& r : records)
        if (SameModel(r.adapter, adapter) && r.adapter.serial == adapter.serial && r.adapter.port == adapter.port &&
            usable(r.com)) {
            a.com = r.com;
            return a;
        }
    // Its serial number, on any port, while no other adapter present reports it too.
    if (!adapter.serial.empty() && !serialShared)
        for (Record& r : records)
            if (r.key == Key::Serial && SameModel(r.adapter, adapter) && r.adapter.serial == adapter.serial &&
                usable(r.com)) {
                a.com = r.com;
                a.changed = r.adapter.port != adapter.port;
                r.adapter.port = adapter.port;
                return a;
            }
    const auto recorded = [&](int com) {
        return std::any_of(records.begin(), records.end(), [com](const Record& r) { return r.com == com; });
    };
    Record fresh;
    fresh.key = !adapter.serial.empty() && !serialShared ? Key::Serial : Key::Port;
    fresh.adapter = adapter;
    // Not recorded (a record lost or forgotten) but named by its link already: it keeps that number.
    for (const auto& l : links)
        if (l.second && l.first >= start && l.first < start + kRangeSize && !recorded(l.first)) {
            fresh.com = l.first;
            break;
        }
    // Otherwise the lowest number of its range that is neither recorded nor linked.
    for (int com = start; !fresh.com && com < start + kRangeSize; ++com)
        if (!recorded(com) && !links.count(com)) fresh.com = com;
    if (!fresh.com) return a;
    records.push_back(fresh);
    a.com = fresh.com;
    a.changed = true;
    return a;
}

std::string Describe(const Record& record) {
    // Shown to a person: the one escaping for outside text, not the record's own.
    const Adapter& d = record.adapter;
    using portlist::SafeText;
    std::string what = record.key == Key::Serial ? "serial " + SafeText(d.serial) : "port " + SafeText(d.port);
    what += " (USB " + SafeText(d.usb) + " interface " + SafeText(d.iface);
    if (record.key == Key::Port && !d.serial.empty()) what += ", serial " + SafeText(d.serial) + " not its own";
    return what + ")";
}

}  // namespace comnumbers
