// SPDX-License-Identifier: MIT
#include "com_numbers.h"

#include "safe_text.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace comnumbers {
namespace {

// The first format had no place and no sighting, the second no root hub;
// they are read, never written. The number after the name is the format.
constexpr const char* kHeaderName = "tolvo-com-numbers ";
constexpr std::size_t kMaxLine = 4096;
constexpr unsigned long long kSeenTop = 1000000000000000000ull;  // 10^18: far from the 19 digits a sighting may have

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

// Decimal digits without a leading zero ("0" itself is one), at most `maxDigits`.
bool Decimal(const std::string& s, std::size_t maxDigits, unsigned long long& value) {
    if (s.empty() || s.size() > maxDigits || (s[0] == '0' && s.size() > 1) ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoull(s);
    return true;
}

// "key=value" with the value unescaped.
bool Field(const std::string& token, const char* key, std::string& value) {
    const std::string prefix = std::string(key) + "=";
    return token.compare(0, prefix.size(), prefix) == 0 && Unescape(token.substr(prefix.size()), value);
}

bool ParseRecord(const std::string& line, int format, Record& r) {
    std::vector<std::string> t;
    std::size_t at = 0;
    for (;;) {
        const std::size_t sp = line.find(' ', at);
        t.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    if (t.size() != (format == 1 ? 7u : format == 2 ? 9u : 10u)) return false;
    unsigned long long com = 0;
    if (!Decimal(t[0], 3, com) || com == 0) return false;
    r.com = static_cast<int>(com);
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
    if (format == 1) return true;
    std::string hub, place, seen;
    unsigned long long n = 0;
    // The second format had no root hub: its port stands for either of the controller's.
    std::size_t next = 7;
    if (format >= 3) {
        if (!Field(t[7], "hub", hub) || !Decimal(hub, 3, n) || n > kMaxPlace) return false;
        r.adapter.hub = static_cast<int>(n);
        next = 8;
    }
    if (!Field(t[next], "place", place) || !Decimal(place, 3, n) || n > kMaxPlace) return false;
    r.adapter.place = static_cast<int>(n);
    return Field(t[next + 1], "seen", seen) && Decimal(seen, 19, r.seen);
}

// The ports of one adapter are told apart by their place on the interface.
bool SameModel(const Adapter& a, const Adapter& b) {
    return a.family == b.family && a.usb == b.usb && a.iface == b.iface && a.place == b.place;
}

// Two records of one adapter: the next reading leaves the later one out.
// Before the root hub was recorded, the adapters on one port number of a
// controller's two root hubs were written alike: each such line is one of
// theirs, not the other given twice.
bool SameIdentity(const Record& o, const Record& r) {
    if (!SameModel(o.adapter, r.adapter) || o.key != r.key || o.adapter.serial != r.adapter.serial) return false;
    return r.key == Key::Serial ||
           (o.adapter.port == r.adapter.port && o.adapter.hub == r.adapter.hub && r.adapter.hub != 0);
}

// One port of one root hub. A record's unknown root hub (written before the
// format had it) is either of its controller's, until its adapter is seen.
bool SamePort(const Adapter& recorded, const Adapter& a, bool exact) {
    return recorded.port == a.port && (recorded.hub == a.hub || (!exact && (recorded.hub == 0 || a.hub == 0)));
}

// A record of `a` on the port it is on now: a port record, or a serial record last seen there.
bool RecordHere(const Record& r, const Adapter& a, bool exact = false) {
    return SameModel(r.adapter, a) && r.adapter.serial == a.serial && SamePort(r.adapter, a, exact);
}

bool RecordOfSerial(const Record& r, const Adapter& a) {
    return r.key == Key::Serial && !a.serial.empty() && SameModel(r.adapter, a) && r.adapter.serial == a.serial;
}

bool SerialShared(const Adapter& a, const std::vector<Adapter>& others) {
    return !a.serial.empty() && std::any_of(others.begin(), others.end(), [&](const Adapter& o) {
        return SameModel(o, a) && o.serial == a.serial;
    });
}

// The record that gives `a` its number, given the others present, among the
// numbers `usable` lets it have; -1 for none.
template <typename Usable>
int FindRecord(const std::vector<Record>& records, const Adapter& a, const std::vector<Adapter>& others,
               const Usable& usable) {
    // Its own root hub's record before one whose root hub is not known: that
    // one may be the record of the adapter on the controller's other root hub.
    for (bool exact : {true, false})
        for (std::size_t i = 0; i < records.size(); ++i)
            if (RecordHere(records[i], a, exact) && usable(records[i].com)) return static_cast<int>(i);
    // Its serial number, on any port, while no other adapter present reports it too.
    if (!SerialShared(a, others))
        for (std::size_t i = 0; i < records.size(); ++i)
            if (RecordOfSerial(records[i], a) && usable(records[i].com)) return static_cast<int>(i);
    return -1;
}

// The fixed order of new adapters present at once: the kernel's, then the port's.
bool NumberedBefore(const Adapter& a, const Adapter& b) {
    if (a.ttyIndex != b.ttyIndex) return a.ttyIndex >= 0 && (b.ttyIndex < 0 || a.ttyIndex < b.ttyIndex);
    if (a.port != b.port) return a.port < b.port;
    if (a.hub != b.hub) return a.hub < b.hub;
    return a.place < b.place;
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

std::string NewerFormatNote(int format) {
    return "written by a newer version of tolvo-serial-sample (format " + std::to_string(format) +
           ", this one knows up to " + std::to_string(kFormat) +
           "): left as it is, never written; an adapter of a line this version reads keeps its number, "
           "a new adapter gets none";
}

State ParseState(const std::string& text) {
    State s;
    if (text.empty()) {
        s.damaged = true;
        s.problems.push_back("the file is empty (never written so): no number is kept of it");
        return s;
    }
    // A last line without its newline was cut while written (not by our
    // writing, which renames a whole file in): what it still holds may name
    // another adapter than it did, so none of it is taken.
    std::string body = text;
    // A record edited with another system's editor is still the user's
    // record: a byte order mark and CRLF line ends say nothing against it.
    if (body.compare(0, 3, "\xef\xbb\xbf") == 0) body.erase(0, 3), s.edited = true;
    if (body.find("\r\n") != std::string::npos) {
        std::string lf;
        for (std::size_t i = 0; i < body.size(); ++i)
            if (body[i] != '\r' || i + 1 == body.size() || body[i + 1] != '\n') lf += body[i];
        body.swap(lf);
        s.edited = true;
    }
    if (body.empty()) {
        s.damaged = true;
        s.problems.push_back("the file holds nothing but a byte order mark: no number is kept of it");
        return s;
    }
    if (body.back() != '\n') {
        const std::size_t nl = body.rfind('\n');
        const std::string cut = nl == std::string::npos ? body : body.substr(nl + 1);
        body.erase(nl == std::string::npos ? 0 : nl + 1);
        s.damaged = true;
        s.problems.push_back("the last line is cut short (no newline), left out: \"" + text::SafeText(cut, 80) + "\"");
        if (body.empty()) return s;
    }
    std::set<int> coms;
    std::istringstream in(body);
    std::string line;
    std::getline(in, line);
    const std::string name = kHeaderName;
    unsigned long long format = 0;
    if (line.compare(0, name.size(), name) != 0 || !Decimal(line.substr(name.size()), 9, format) || format == 0) {
        s.damaged = true;
        s.problems.push_back("not a record of COM numbers (its first line is not \"" + name + std::to_string(kFormat) +
                             "\"): none of it is used, numbering starts afresh");
        return s;
    }
    if (format > static_cast<unsigned long long>(kFormat)) {
        // Not ours to call damaged, nor to write over: its writer may come
        // back (a downgrade undone). Lines of our form still name their adapters.
        s.newer = static_cast<int>(format);
        s.damaged = false;
        s.problems.clear();
    }
    const int lineFormat = static_cast<int>(std::min<unsigned long long>(format, kFormat));
    for (int n = 2; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        Record r;
        const std::string where = "line " + std::to_string(n) + ": ";
        if (line.size() > kMaxLine || !ParseRecord(line, lineFormat, r)) {
            if (s.newer) continue;
            s.damaged = true;
            s.problems.push_back(where + "not a record, left out");
            continue;
        }
        const auto same = [&](const Record& o) { return SameIdentity(o, r); };
        if (coms.count(r.com) || std::any_of(s.records.begin(), s.records.end(), same)) {
            if (s.newer) continue;
            s.damaged = true;
            s.problems.push_back(where + "COM " + std::to_string(r.com) +
                                 (coms.count(r.com) ? " is given twice" : ": its adapter is given twice") +
                                 ", the later line left out");
            continue;
        }
        coms.insert(r.com);
        s.records.push_back(r);
    }
    return s;
}

std::string FormatState(const std::vector<Record>& records) {
    std::vector<Record> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](const Record& a, const Record& b) { return a.com < b.com; });
    std::string out = kHeaderName + std::to_string(kFormat) + "\n";
    out += "# COM numbers of USB serial adapters, given by the udev rule of tolvo-serial-sample.\n";
    out += "# See what is recorded with tolvo_serial_ports; forget a number with tolvo_serial_ports --forget COM.\n";
    for (const Record& r : sorted) {
        out += std::to_string(r.com) + " " + r.adapter.family + " " + (r.key == Key::Serial ? "serial" : "port") +
               " usb=" + Escape(r.adapter.usb) + " if=" + Escape(r.adapter.iface) +
               " serial=" + Escape(r.adapter.serial) + " port=" + Escape(r.adapter.port) +
               " hub=" + std::to_string(r.adapter.hub) + " place=" + std::to_string(r.adapter.place) +
               " seen=" + std::to_string(r.seen) + "\n";
    }
    return out;
}

Assignment Assign(std::vector<Record>& records, const Adapter& adapter, const std::vector<Adapter>& others,
                  const Links& links) {
    Assignment a;
    const int start = RangeStart(adapter.family);
    if (start == 0) return a;
    // Sightings count up by one an event; a record edited to hold one near
    // the top of its 19 digits gets the order renumbered from 1, as it was.
    if (std::any_of(records.begin(), records.end(), [](const Record& r) { return r.seen >= kSeenTop; })) {
        std::vector<Record*> byAge;
        for (Record& r : records) byAge.push_back(&r);
        std::stable_sort(byAge.begin(), byAge.end(), [](const Record* x, const Record* y) { return x->seen < y->seen; });
        unsigned long long n = 0;
        for (std::size_t i = 0; i < byAge.size(); ++i) {
            if (i == 0 || byAge[i]->seen != byAge[i - 1]->seen) ++n;
            byAge[i]->seen = n;
        }
        a.changed = true;
    }
    unsigned long long lastSeen = 0;
    int atLast = 0;
    for (const Record& r : records) {
        if (r.seen > lastSeen) lastSeen = r.seen, atLast = 0;
        if (r.seen == lastSeen) ++atLast;
    }
    // A number whose link leads to another adapter present now is that one's.
    const auto usable = [&](int com) {
        const auto l = links.find(com);
        return l == links.end() || l->second;
    };
    // The tty's own link names a number recorded for another port of its
    // adapter: the place told now is not the one it had (ports before it on
    // its interface gone, an unplug under way), and the number of this
    // place is another port's.
    for (const auto& l : links) {
        if (!l.second) continue;
        for (const Record& r : records) {
            if (r.com != l.first || r.adapter.place == adapter.place) continue;
            Record here = r;
            here.adapter.place = adapter.place;
            if (RecordHere(here, adapter) || (RecordOfSerial(here, adapter) && !SerialShared(adapter, others))) {
                a.conflict = r.com;
                a.misplaced = true;
                return a;
            }
        }
    }
    const int found = FindRecord(records, adapter, others, usable);
    if (found >= 0) {
        Record& r = records[static_cast<std::size_t>(found)];
        a.com = r.com;
        a.known = true;
        if (r.adapter.port != adapter.port) r.adapter.port = adapter.port, a.changed = true;
        // A record written before the root hub was learns it here: a record
        // of the older format is brought up to date line by line, each as its
        // adapter is seen.
        if (r.adapter.hub != adapter.hub && adapter.hub != 0) r.adapter.hub = adapter.hub, a.changed = true;
        // Seen now: the newest sighting, unless it is that alone already.
        if (r.seen < lastSeen || atLast > 1 || r.seen == 0) r.seen = lastSeen + 1, a.changed = true;
        return a;
    }
    const auto recorded = [&](int com) {
        return std::any_of(records.begin(), records.end(), [com](const Record& r) { return r.com == com; });
    };
    Record fresh;
    fresh.key = !adapter.serial.empty() && !SerialShared(adapter, others) ? Key::Serial : Key::Port;
    fresh.adapter = adapter;
    fresh.adapter.ttyIndex = -1;
    fresh.seen = lastSeen + 1;
    // Its own record is there, linked to another tty present now: that tty
    // is the port of its adapter whose place this one was told (ports of
    // the interface gone before it), or one that took the name of a tty
    // whose link udev has not removed yet. A second record of the adapter
    // would be taken for damage at the next reading: no number now.
    for (const Record& r : records)
        if (SameIdentity(r, fresh)) {
            a.conflict = r.com;
            return a;
        }
    // Not recorded (a record lost or forgotten) but named by its link already: it keeps that number.
    for (const auto& l : links)
        if (l.second && l.first >= start && l.first < start + kRangeSize && !recorded(l.first)) {
            fresh.com = l.first;
            break;
        }
    if (!fresh.com) {
        // Of the new adapters of its family present now, those before it in
        // the fixed order get the lower free numbers, whether or not their
        // events have come yet.
        std::size_t before = 0;
        for (std::size_t i = 0; i < others.size(); ++i) {
            const Adapter& o = others[i];
            if (o.family != adapter.family || !NumberedBefore(o, adapter)) continue;
            std::vector<Adapter> besideO;
            for (std::size_t j = 0; j < others.size(); ++j)
                if (j != i) besideO.push_back(others[j]);
            besideO.push_back(adapter);
            if (FindRecord(records, o, besideO, [](int) { return true; }) < 0) ++before;
        }
        // A number linked but not recorded is a present adapter's (its
        // record lost) that takes it back, not a free one.
        std::size_t reclaimed = 0;
        std::vector<int> free;
        for (int com = start; com < start + kRangeSize; ++com) {
            if (!recorded(com) && !links.count(com)) free.push_back(com);
            if (!recorded(com) && links.count(com) && !links.at(com)) ++reclaimed;
        }
        before -= std::min(before, reclaimed);
        if (before < free.size()) fresh.com = free[before];
        else a.keptForOthers = static_cast<int>(free.size());
    }
    if (!fresh.com) {
        // The range is full: the number of the absent adapter seen longest
        // ago (no link, no adapter present that its record names).
        int oldest = -1;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            if (r.com < start || r.com >= start + kRangeSize || links.count(r.com)) continue;
            if (std::any_of(others.begin(), others.end(),
                            [&](const Adapter& o) { return RecordHere(r, o) || RecordOfSerial(r, o); }))
                continue;
            const Record* best = oldest < 0 ? nullptr : &records[static_cast<std::size_t>(oldest)];
            if (!best || r.seen < best->seen || (r.seen == best->seen && r.com < best->com)) oldest = static_cast<int>(i);
        }
        if (oldest < 0) return a;
        a.tookOver = true;
        a.lost = records[static_cast<std::size_t>(oldest)];
        records.erase(records.begin() + oldest);
        fresh.com = a.lost.com;
    }
    records.push_back(fresh);
    a.com = fresh.com;
    a.changed = true;
    return a;
}

std::string Describe(const Record& record) {
    // Shown to a person: the one escaping for outside text, not the record's own.
    const Adapter& d = record.adapter;
    using text::SafeText;
    std::string what = record.key == Key::Serial ? "serial " + SafeText(d.serial) : "port " + SafeText(d.port);
    what += " (USB " + SafeText(d.usb) + " interface " + SafeText(d.iface);
    if (d.hub > 1) what += " root hub " + std::to_string(d.hub);
    // The record does not say whether the place was the driver's port_number or the kernel's order.
    if (d.place != 0) what += " place " + std::to_string(d.place);
    if (record.key == Key::Port && !d.serial.empty()) what += ", serial " + SafeText(d.serial) + " not its own";
    return what + ")";
}

}  // namespace comnumbers
