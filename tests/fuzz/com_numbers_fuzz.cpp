// SPDX-License-Identifier: MIT
// The record of kept COM numbers as the helper and the port list read it:
// any text may be in the file (a disk's damage, a hand's edit, an attacker
// with root's help). What is read must be written back as the same records,
// what is told must show safely, and a number must stand for one adapter.
#include "com_numbers.h"
#include "fuzz_check.h"

#include <cstdint>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const comnumbers::State s = comnumbers::ParseState(text);
    FUZZ_CHECK(s.damaged == !s.problems.empty());
    FUZZ_CHECK(!(s.newer && s.damaged));
    for (const std::string& p : s.problems) FUZZ_CHECK(ShowsSafely(p));
    std::set<int> coms;
    for (const comnumbers::Record& r : s.records) {
        FUZZ_CHECK(coms.insert(r.com).second);
        const int start = comnumbers::RangeStart(r.adapter.family);
        FUZZ_CHECK(start != 0 && r.com >= start && r.com < start + comnumbers::kRangeSize);
        FUZZ_CHECK(r.adapter.place >= 0 && r.adapter.place <= 255);
        FUZZ_CHECK(r.adapter.hub >= 0 && r.adapter.hub <= 255);
        FUZZ_CHECK(ShowsSafely(comnumbers::Describe(r)));
    }
    const std::string written = comnumbers::FormatState(s.records);
    const comnumbers::State back = comnumbers::ParseState(written);
    FUZZ_CHECK(!back.damaged);
    FUZZ_CHECK(back.records.size() == s.records.size());
    for (std::size_t i = 0; i < back.records.size(); ++i) {
        // written in the order of their numbers
        const comnumbers::Record& b = back.records[i];
        const comnumbers::Record* r = nullptr;
        for (const comnumbers::Record& o : s.records)
            if (o.com == b.com) r = &o;
        FUZZ_CHECK(r != nullptr);
        FUZZ_CHECK(r->key == b.key && r->seen == b.seen && r->adapter.family == b.adapter.family &&
                   r->adapter.usb == b.adapter.usb && r->adapter.iface == b.adapter.iface &&
                   r->adapter.serial == b.adapter.serial && r->adapter.port == b.adapter.port &&
                   r->adapter.place == b.adapter.place && r->adapter.hub == b.adapter.hub);
    }
    FUZZ_CHECK(comnumbers::FormatState(back.records) == written);
    // A new adapter given a number over what was read: never one recorded for another.
    std::vector<comnumbers::Record> records = s.records;
    const comnumbers::Adapter fresh{"ttyUSB", "0403:6001", "00", "FUZZ\xff", "p/1:1.0", 3, 0};
    const comnumbers::Assignment a = comnumbers::Assign(records, fresh, {}, {});
    if (a.com) {
        int holders = 0;
        for (const comnumbers::Record& r : records) holders += r.com == a.com;
        FUZZ_CHECK(holders == 1);
    }
    // and what the helper then writes reads back whole
    const comnumbers::State after = comnumbers::ParseState(comnumbers::FormatState(records));
    FUZZ_CHECK(!after.damaged && after.records.size() == records.size());
    return 0;
}
