// SPDX-License-Identifier: MIT
// The rule by which a USB adapter gets and keeps its COM number, over the
// record's text, played as udev would: plug-ins, unplugs and reboots of a
// small world of adapters, with the links udev makes from each answer.
#include "com_numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using comnumbers::Adapter;

// Builds an FTDI-style adapter on one fixed controller, so two of them differ just in serial
// number and port: port "1" becomes "pci0000:00/0000:00:04.0/1:1.0". The fields not named here
// (place, hub, tty index) keep their defaults until OnePort, OnHub or World::Put sets them.
Adapter Ftdi(const std::string& serial, const std::string& port) {
    return {"ttyUSB", "0403:6001", "00", serial, "pci0000:00/0000:00:04.0/" + port + ":1.0"};
}
// Port `place` of a multi-port adapter whose ports share one interface.
Adapter OnePort(Adapter a, int place) {
    // The adapter is taken by value, so the caller's one stays as it was and the helpers can be
    // nested, as in OnePort(OnHub(Ftdi("", "4"), 2), 1).
    a.place = place;
    return a;
}
// On root hub `hub` of its controller (2: an xHCI controller's SuperSpeed one).
Adapter OnHub(Adapter a, int hub) {
    a.hub = hub;
    return a;
}
// The other family of ttys, numbered in a range of its own that starts at 65 where ttyUSB's starts
// at 33.
Adapter Acm(const std::string& serial, const std::string& port) {
    return {"ttyACM", "1d6b:0104", "02", serial, "platform/dummy_hcd.0/" + port + ":1.0"};
}

// The machine: the record's text (what survives a reboot), the adapters
// plugged in and the links udev made for them.
struct World {
    // Empty means that nothing was written yet. Event() then starts from a blank State, because
    // ParseState calls an empty text damaged.
    std::string record;
    std::map<std::string, Adapter> present;  // by tty name
    // Links go with their tty at an unplug and all at once at a reboot, while the record outlives
    // both. Between two events a link may therefore hold a number that the record does not know.
    std::map<int, std::string> links;        // COM -> tty

    // Put comes first because Event looks the tty up in `present`. For a tty that is not there,
    // the map's operator[] would quietly add a blank adapter.
    int Plug(const std::string& tty, const Adapter& a) {
        Put(tty, a);
        return Event(tty);
    }
    // As sysfs tells it: the tty's number is the kernel's order.
    void Put(const std::string& tty, Adapter a) {
        // Both families have names of six letters, so what follows them is the number: "ttyUSB12"
        // gives 12. std::stoi throws on a name without digits there, so a story must use full tty
        // names.
        a.ttyIndex = std::stoi(tty.substr(6));
        present[tty] = a;
    }
    // The whole answer of the latest event. Plug and Event return the COM number alone, so a test
    // that asks whose number was taken over looks here.
    comnumbers::Assignment last;
    // An "add" or "change" event of a present tty: the helper's run.
    int Event(const std::string& tty) {
        // The record is parsed from its text at each event and formatted again after a change, as
        // separate runs of a helper would do. Every story of several steps thus also tests that
        // the text carries all that the next run needs.
        comnumbers::State s = record.empty() ? comnumbers::State{} : comnumbers::ParseState(record);
        std::vector<Adapter> others;
        // Assign gets the other adapters apart from the one the event is for. An adapter listed
        // among its own rivals would look like a clone of itself.
        for (const auto& p : present)
            if (p.first != tty) others.push_back(p.second);
        // Assign is told of each linked number only whether it leads to this tty. With 33 linked
        // to ttyUSB0 and 34 to ttyUSB1, an event of ttyUSB1 passes {33: false, 34: true}.
        comnumbers::Links l;
        for (const auto& link : links) l[link.first] = link.second == tty;
        // Assign works on s.records in place, so the list formatted on the next line already holds
        // this adapter's new or refreshed record.
        const comnumbers::Assignment a = last = comnumbers::Assign(s.records, present[tty], others, l);
        if (a.changed) record = comnumbers::FormatState(s.records);
        // A com of 0 means that no number was given, so no link is made for it.
        if (a.com) links[a.com] = tty;
        return a.com;
    }
    void Unplug(const std::string& tty) {
        present.erase(tty);
        // erase() returns the iterator after the erased one. Advancing an erased iterator would be
        // undefined, so just one of the two branches moves on by itself.
        for (auto it = links.begin(); it != links.end();) it = it->second == tty ? links.erase(it) : std::next(it);
    }
    // The record is left alone on purpose: it is the one thing from which numbers can be found
    // again after this.
    void Reboot() {
        present.clear();
        links.clear();
    }
};

// One step: plug an adapter in as a tty (and the COM number it must get),
// unplug a tty, or reboot; or, as at boot, have an adapter present before
// udev's events come, then the event of a tty (and the number it must get).
struct Step {
    // The loop that plays a story tests for the first, fourth, fifth and second kind and takes
    // what is left as Reboot. A new kind needs its own branch there, or it would be played as a
    // reboot.
    enum { Plug, Unplug, Reboot, Present, Event } what;
    std::string tty;
    Adapter adapter;
    // Checked for Plug and Event steps only; the other builders below fill in 0.
    int com;
};
Step Plug(const std::string& tty, const Adapter& a, int com) { return {Step::Plug, tty, a, com}; }
Step Unplug(const std::string& tty) { return {Step::Unplug, tty, {}, 0}; }
Step Reboot() { return {Step::Reboot, "", {}, 0}; }
Step Present(const std::string& tty, const Adapter& a) { return {Step::Present, tty, a, 0}; }
// No adapter is given because an earlier Present or Plug of the same tty has put one in the world.
// The event reads that one.
Step Event(const std::string& tty, int com) { return {Step::Event, tty, {}, com}; }

// Each story starts with an empty world and its steps build on each other, so a number expected
// late in the list depends on all the steps before it.
struct Story {
    const char* name;
    std::vector<Step> steps;
};

TEST(ComNumbers, AdaptersKeepTheirNumbers) {
    // The moved variants have the same serial number on another port, so a story that expects the
    // old number for them can pass only if the serial number decides, not the port.
    const Adapter a = Ftdi("RIG-A", "1"), aMoved = Ftdi("RIG-A", "4"), b = Ftdi("RIG-B", "2"),
                  bMoved = Ftdi("RIG-B", "3");
    // Numbers are handed out from the start of the family's range, and a recorded one is skipped
    // even while its adapter is away. In the story of the number not given to another, A gets 33
    // and is unplugged, B then takes the same tty name and gets 34, and A comes back as ttyUSB1 to
    // 33.
    const Story stories[] = {
        {"a single adapter is COM 33 or COM 65, as by the fixed table",
         {Plug("ttyUSB0", a, 33), Plug("ttyACM0", Acm("ACM-1", "1"), 65)}},
        {"a second adapter the next number", {Plug("ttyUSB0", a, 33), Plug("ttyUSB1", b, 34)}},
        {"replugged, it keeps its number", {Plug("ttyUSB0", a, 33), Unplug("ttyUSB0"), Plug("ttyUSB0", a, 33)}},
        {"rebooted in the other order, on other ports: by serial number",
         {Plug("ttyUSB0", a, 33), Plug("ttyUSB1", b, 34), Reboot(), Plug("ttyUSB0", bMoved, 34),
          Plug("ttyUSB1", aMoved, 33)}},
        {"replug of A while B is plugged: A keeps its number, B its own",
         {Plug("ttyUSB0", a, 33), Plug("ttyUSB1", b, 34), Unplug("ttyUSB0"), Plug("ttyUSB2", aMoved, 33),
          Plug("ttyUSB0", Ftdi("RIG-C", "5"), 35)}},
        {"a number is not given to another adapter while recorded",
         {Plug("ttyUSB0", a, 33), Unplug("ttyUSB0"), Plug("ttyUSB0", b, 34), Plug("ttyUSB1", a, 33)}},
        {"without a serial number: by port, a number per port",
         {Plug("ttyUSB0", Ftdi("", "1"), 33), Unplug("ttyUSB0"), Plug("ttyUSB0", Ftdi("", "2"), 34), Unplug("ttyUSB0"),
          Plug("ttyUSB0", Ftdi("", "1"), 33)}},
        {"two present with one serial number: told apart by port, the first keeps its number",
         {Plug("ttyUSB0", Ftdi("CLONE", "1"), 33), Plug("ttyUSB1", Ftdi("CLONE", "2"), 34), Reboot(),
          Plug("ttyUSB0", Ftdi("CLONE", "2"), 34), Plug("ttyUSB1", Ftdi("CLONE", "1"), 33), Reboot(),
          Plug("ttyUSB0", Ftdi("CLONE", "2"), 34)}},
        {"at boot, a clone's event before the first's: the clone does not take the first's number",
         {Plug("ttyUSB0", Ftdi("CLONE", "1"), 33), Reboot(), Present("ttyUSB0", Ftdi("CLONE", "1")),
          Present("ttyUSB1", Ftdi("CLONE", "2")), Event("ttyUSB1", 34), Event("ttyUSB0", 33)}},
        {"at boot, both present, events in either order",
         {Plug("ttyUSB0", a, 33), Plug("ttyUSB1", b, 34), Reboot(), Present("ttyUSB0", bMoved),
          Present("ttyUSB1", aMoved), Event("ttyUSB0", 34), Event("ttyUSB1", 33)}},
        {"the same serial number on another model is another adapter",
         {Plug("ttyUSB0", a, 33), Plug("ttyUSB1", {"ttyUSB", "067b:2303", "00", "RIG-A", "pci0000:00/0000:00:04.0/2:1.0"}, 34)}},
        {"the two interfaces of a dual adapter: two numbers",
         {Plug("ttyUSB0", {"ttyUSB", "0403:6010", "00", "DUAL", "p/1:1.0"}, 33),
          Plug("ttyUSB1", {"ttyUSB", "0403:6010", "01", "DUAL", "p/1:1.1"}, 34)}},
        {"the ports of a 4-port adapter on one interface: a number each, kept across a replug as other ttys",
         {Plug("ttyUSB0", OnePort(Ftdi("QUAD", "1"), 0), 33), Plug("ttyUSB1", OnePort(Ftdi("QUAD", "1"), 1), 34),
          Plug("ttyUSB2", OnePort(Ftdi("QUAD", "1"), 2), 35), Plug("ttyUSB3", OnePort(Ftdi("QUAD", "1"), 3), 36),
          Reboot(), Plug("ttyUSB4", OnePort(Ftdi("QUAD", "3"), 3), 36), Plug("ttyUSB5", OnePort(Ftdi("QUAD", "3"), 1), 34),
          Plug("ttyUSB6", OnePort(Ftdi("QUAD", "3"), 0), 33), Plug("ttyUSB7", OnePort(Ftdi("QUAD", "3"), 2), 35)}},
        {"the ports of an adapter without a serial number, all present before their events",
         {Present("ttyUSB0", OnePort(Ftdi("", "1"), 0)), Present("ttyUSB1", OnePort(Ftdi("", "1"), 1)),
          Present("ttyUSB2", OnePort(Ftdi("", "1"), 2)), Event("ttyUSB2", 35), Event("ttyUSB0", 33), Event("ttyUSB1", 34),
          Reboot(), Present("ttyUSB0", OnePort(Ftdi("", "1"), 2)), Event("ttyUSB0", 35)}},
        {"new adapters present at once: numbered in the kernel's order, whichever event comes first",
         {Present("ttyUSB0", a), Present("ttyUSB1", b), Present("ttyUSB2", Ftdi("", "5")), Event("ttyUSB1", 34),
          Event("ttyUSB2", 35), Event("ttyUSB0", 33)}},
        {"... and a new one among known ones takes the lowest free number",
         {Plug("ttyUSB0", a, 33), Unplug("ttyUSB0"), Present("ttyUSB0", b), Present("ttyUSB1", a),
          Event("ttyUSB1", 33), Event("ttyUSB0", 34)}},
        {"one port number of a controller's two root hubs: two ports, kept across a reboot in the other order",
         {Plug("ttyUSB0", OnHub(Ftdi("", "3"), 1), 33), Plug("ttyUSB1", OnHub(Ftdi("", "3"), 2), 34), Reboot(),
          Plug("ttyUSB0", OnHub(Ftdi("", "3"), 2), 34), Plug("ttyUSB1", OnHub(Ftdi("", "3"), 1), 33)}},
        {"clones with one serial number on one port number of the two root hubs",
         {Plug("ttyUSB0", OnHub(Ftdi("CLONE", "3"), 1), 33), Plug("ttyUSB1", OnHub(Ftdi("CLONE", "3"), 2), 34), Reboot(),
          Present("ttyUSB0", OnHub(Ftdi("CLONE", "3"), 2)), Present("ttyUSB1", OnHub(Ftdi("CLONE", "3"), 1)),
          Event("ttyUSB0", 34), Event("ttyUSB1", 33)}},
        // Seen alone, a clone cannot be told from the first moved: it takes
        // the number, and the port where it was seen is then the one last seen.
        {"clones seen alone by turns: the one on the port last seen keeps the number",
         {Plug("ttyUSB0", Ftdi("CLONE", "1"), 33), Reboot(), Plug("ttyUSB0", Ftdi("CLONE", "2"), 33), Reboot(),
          Present("ttyUSB0", Ftdi("CLONE", "1")), Present("ttyUSB1", Ftdi("CLONE", "2")), Event("ttyUSB0", 34),
          Event("ttyUSB1", 33)}},
        {"hostile serial numbers are numbered like any other",
         {Plug("ttyUSB0", Ftdi("../../etc/x\n\x1b[2J\\x41 \r", "1"), 33), Plug("ttyUSB1", Ftdi("../../etc/x", "2"), 34),
          Reboot(), Plug("ttyUSB0", Ftdi("../../etc/x", "7"), 34), Plug("ttyUSB1", Ftdi("../../etc/x\n\x1b[2J\\x41 \r", "3"), 33)}},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        // A fresh world for each story, so no record or link leaks from one into the next.
        World w;
        int n = 0;
        for (const Step& s : story.steps) {
            ++n;
            if (s.what == Step::Plug) {
                EXPECT_EQ(s.com, w.Plug(s.tty, s.adapter)) << "step " << n << ": " << s.tty;
            } else if (s.what == Step::Present) {
                // Put alone makes no event, so nothing is numbered or linked yet. The adapter is
                // merely visible as one of the others when another tty's event comes, which is the
                // state at boot.
                w.Put(s.tty, s.adapter);
            } else if (s.what == Step::Event) {
                EXPECT_EQ(s.com, w.Event(s.tty)) << "step " << n << ": " << s.tty;
            } else if (s.what == Step::Unplug) {
                w.Unplug(s.tty);
            } else {
                w.Reboot();
            }
        }
        // Whatever the order of steps, the text left behind must read back without a complaint.
        // Each story has at least one numbered adapter, so the record is not empty here.
        EXPECT_FALSE(comnumbers::ParseState(w.record).damaged) << w.record;
    }
}

TEST(ComNumbers, ARangeHoldsThirtyTwo) {
    World w;
    // The adapters have no serial number and differ by port, 1 to 32, and all stay plugged in.
    // They fill COM 33 to 64 exactly, the last being 33 + 31. ASSERT stops the test at a wrong
    // number, since the checks below need a full range.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(33 + i, w.Plug("ttyUSB" + std::to_string(i), Ftdi("", std::to_string(i + 1))));
    // Every number belongs to a present adapter, so none can be taken over and the answer is 0,
    // although 65 would be free.
    EXPECT_EQ(0, w.Plug("ttyUSB32", Ftdi("", "40"))) << "no number of the next range";
    EXPECT_EQ(65, w.Plug("ttyACM0", Acm("", "1"))) << "the other range is its own";
}

// A full range is not full for good: the number of the absent adapter seen
// longest ago goes to the new one, never one of an adapter plugged in.
TEST(ComNumbers, AFullRangeGivesTheLongestAbsentsNumber) {
    struct Case {
        const char* name;
        // Makes the i-th different adapter of a row. One row varies the serial number on a single
        // port, the other the port without a serial number, so the rule is tested for both ways of
        // knowing an adapter.
        std::function<Adapter(int)> nth;
    } cases[] = {
        {"32 serial numbers seen once", [](int i) { return Ftdi("SN" + std::to_string(i), "1"); }},
        {"one adapter without a serial number moved across 32 hub ports", [](int i) { return Ftdi("", std::to_string(i + 1)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (int i = 0; i < 32; ++i) {
            // One tty name is used again and again, with an unplug after each, so all 32 numbers
            // end up recorded and all their adapters absent, the first of them seen longest ago.
            ASSERT_EQ(33 + i, w.Plug("ttyUSB0", c.nth(i)));
            w.Unplug("ttyUSB0");
        }
        // Adapter 1 finds its record and is seen anew. The order from oldest to newest is now 33,
        // 35, 36 and so on to 64, then 34.
        ASSERT_EQ(34, w.Plug("ttyUSB0", c.nth(1))) << "seen again: now the newest";
        w.Unplug("ttyUSB0");
        EXPECT_EQ(33, w.Plug("ttyUSB0", c.nth(40)));
        EXPECT_TRUE(w.last.tookOver);
        EXPECT_EQ(33, w.last.lost.com);
        // Serial number and port are both compared because each row varies only one of them; the
        // other is equal for all its adapters and would prove nothing.
        EXPECT_EQ(c.nth(0).serial, w.last.lost.adapter.serial);
        EXPECT_EQ(c.nth(0).port, w.last.lost.adapter.port);
        // ttyUSB0 is still plugged in as 33 and 34 was refreshed above, so 35 is the oldest absent
        // one and 36 follows it.
        EXPECT_EQ(35, w.Plug("ttyUSB1", c.nth(41))) << "the next oldest, not the one seen again";
        EXPECT_EQ(36, w.Plug("ttyUSB2", c.nth(42)));
        const comnumbers::State s = comnumbers::ParseState(w.record);
        EXPECT_FALSE(s.damaged);
        // Taking a number over replaces the old owner's record. An added one would make 35 records
        // and give numbers twice.
        EXPECT_EQ(32u, s.records.size());
    }
}

// Sightings survive in the record's text; records of the first format (no
// sighting) are the oldest and lose their numbers first, lowest first.
TEST(ComNumbers, SightingsAreKeptInTheRecord) {
    World w;
    // Thirty-two lines without a sighting, COM 33 for OLD0 up to COM 64 for OLD31, so the range is
    // full from the start.
    w.record = "tolvo-com-numbers 1\n";
    for (int i = 0; i < 32; ++i)
        w.record += std::to_string(33 + i) + " ttyUSB serial usb=0403:6001 if=00 serial=OLD" + std::to_string(i) +
                    " port=p/1:1.0\n";
    // OLD7 was recorded on another port and is found by its serial number: 33 + 7 is 40. This
    // event also gives it a sighting, so it is no longer among the oldest.
    ASSERT_EQ(40, w.Plug("ttyUSB0", Ftdi("OLD7", "2"))) << "a record of the first format is read";
    w.Unplug("ttyUSB0");
    // All the untouched lines are equally old, and the lowest number settles the tie: NEW takes 33
    // from OLD0, then NEW2 takes 34.
    EXPECT_EQ(33, w.Plug("ttyUSB0", Ftdi("NEW", "3")));
    EXPECT_EQ("OLD0", w.last.lost.adapter.serial);
    EXPECT_EQ(34, w.Plug("ttyUSB1", Ftdi("NEW2", "4")));
    const comnumbers::State s = comnumbers::ParseState(w.record);
    ASSERT_FALSE(s.damaged) << w.record;
    EXPECT_NE(std::string::npos, w.record.find("tolvo-com-numbers 3\n")) << "written in the new format";
}

// A sighting near the top of its digits (a hand's edit): the order is kept,
// renumbered, and what is written reads back.
TEST(ComNumbers, SightingsNearTheirTopAreRenumbered) {
    World w;
    // Both sightings have 19 digits, and the next one after the higher would be
    // 10000000000000000000, with 20. The reader refuses a sighting of 20 nines, so counting on
    // could produce a line that is lost at the next reading.
    w.record = "tolvo-com-numbers 2\n"
               "33 ttyUSB serial usb=0403:6001 if=00 serial=OLD port=p/1:1.0 place=0 seen=9999999999999999998\n"
               "34 ttyUSB serial usb=0403:6001 if=00 serial=NEW port=p/2:1.0 place=0 seen=9999999999999999999\n";
    EXPECT_EQ(35, w.Plug("ttyUSB0", Ftdi("THIRD", "3")));
    const comnumbers::State s = comnumbers::ParseState(w.record);
    ASSERT_FALSE(s.damaged) << w.record;
    std::map<int, unsigned long long> seen;
    for (const auto& r : s.records) seen[r.com] = r.seen;
    // Only the order is checked, not the values, so the renumbering may start where it likes as
    // long as older stays below newer.
    EXPECT_LT(seen[33], seen[34]);
    EXPECT_LT(seen[34], seen[35]);
}

// A record of the second format knew no root hub: each of its lines keeps
// its adapter's number on whichever root hub it is, learns that root hub at
// its adapter's event, and two lines alike (the two root hubs' adapters,
// recorded so until now) are two adapters' numbers, not damage.
TEST(ComNumbers, ARecordOfThePreviousFormatKeepsEveryNumber) {
    World w;
    w.record = "tolvo-com-numbers 2\n"
               "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=pci0000:00/0000:00:04.0/1:1.0 place=0 seen=1\n"
               "34 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/3:1.0 place=0 seen=2\n"
               "35 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/3:1.0 place=0 seen=3\n"
               "36 ttyUSB port usb=0403:6001 if=00 serial= port=pci0000:00/0000:00:04.0/4:1.0 place=1 seen=4\n";
    ASSERT_FALSE(comnumbers::ParseState(w.record).damaged);
    EXPECT_EQ(36, w.Plug("ttyUSB0", OnePort(OnHub(Ftdi("", "4"), 2), 1)));
    EXPECT_EQ(34, w.Plug("ttyUSB1", OnHub(Ftdi("", "3"), 2)));
    EXPECT_EQ(35, w.Plug("ttyUSB2", OnHub(Ftdi("", "3"), 1)));
    // Found by serial number although it moved from port 1 to port 9.
    EXPECT_EQ(33, w.Plug("ttyUSB3", OnHub(Ftdi("RIG-A", "9"), 1)));
    const comnumbers::State s = comnumbers::ParseState(w.record);
    ASSERT_FALSE(s.damaged) << w.record;
    EXPECT_EQ(0u, w.record.find("tolvo-com-numbers 3\n"));
    std::map<int, int> hubs;
    for (const auto& r : s.records) hubs[r.com] = r.adapter.hub;
    // Each line has learned the hub of the adapter that claimed it, 34 and 35 in the order of
    // their events.
    EXPECT_EQ((std::map<int, int>{{33, 1}, {34, 2}, {35, 1}, {36, 2}}), hubs);
    w.Reboot();
    // The events now come in the other order than before. The hubs in the record decide, so 35
    // goes to root hub 1 again, where a match by port alone would have given 34.
    EXPECT_EQ(35, w.Plug("ttyUSB0", OnHub(Ftdi("", "3"), 1)));
    EXPECT_EQ(34, w.Plug("ttyUSB1", OnHub(Ftdi("", "3"), 2)));
    EXPECT_EQ(37, w.Plug("ttyUSB2", OnHub(Ftdi("", "4"), 1))) << "its port's line is the other root hub's now";
}

// A newer record: never damaged to us, its lines of our form read.
TEST(ComNumbers, ANewerRecordIsReadAsFarAsItsLinesAreOurs) {
    const std::string line3 = "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0 hub=1 place=0 seen=1\n";
    struct Case {
        const char* name;
        std::string text;
        // The format's number if it is newer than ours, otherwise 0. A header that is refused
        // outright also gives 0, together with `damaged`.
        int newer;
        // The COM numbers of the records that were read, in the order of the text.
        std::vector<int> kept;
        bool damaged;
    } cases[] = {
        {"format 4 with our lines and others", "tolvo-com-numbers 4\n" + line3 + "34 ttyUSB serial colour=blue\n", 4, {33}, false},
        {"format 4, its last line cut", "tolvo-com-numbers 4\n" + line3 + "34 ttyUSB ser", 4, {33}, false},
        {"a line given twice in a newer record", "tolvo-com-numbers 17\n" + line3 + line3, 17, {33}, false},
        {"our own format, a line given twice", "tolvo-com-numbers 3\n" + line3 + line3, 0, {33}, true},
        {"a format of too many digits is no record of ours", "tolvo-com-numbers 1234567890\n" + line3, 0, {}, true},
        {"format 0 is none", "tolvo-com-numbers 0\n" + line3, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const comnumbers::State s = comnumbers::ParseState(c.text);
        EXPECT_EQ(c.newer, s.newer);
        EXPECT_EQ(c.damaged, s.damaged);
        std::vector<int> kept;
        for (const auto& r : s.records) kept.push_back(r.com);
        EXPECT_EQ(c.kept, kept);
    }
}

// The record lost while adapters are plugged in (or wiped as damaged): a
// present adapter's link still holds its number against a new adapter, and
// its next event records it again.
TEST(ComNumbers, LinksHoldNumbersTheRecordLost) {
    World w;
    ASSERT_EQ(33, w.Plug("ttyUSB0", Ftdi("RIG-A", "1")));
    ASSERT_EQ(34, w.Plug("ttyUSB1", Ftdi("RIG-B", "2")));
    // A header without lines is a sound record that knows nobody, while the links to ttyUSB0 and
    // ttyUSB1 are still there.
    w.record = "tolvo-com-numbers 1\n";
    // 33 and 34 are free by the record but linked to other ttys, so the newcomer gets 35.
    EXPECT_EQ(35, w.Plug("ttyUSB2", Ftdi("RIG-C", "3")));
    // This tty's own link leads back to 34, so the adapter gets its old number instead of the
    // lowest free one.
    EXPECT_EQ(34, w.Event("ttyUSB1"));
    EXPECT_EQ(33, w.Event("ttyUSB0"));
    w.Reboot();
    // The reboot removed the links and the port is another one, so 33 can come only from the
    // record, which shows that the event above wrote it again.
    EXPECT_EQ(33, w.Plug("ttyUSB0", Ftdi("RIG-A", "9")));
}

// A number whose link leads to another adapter present now is not given,
// even where the record would give it (here: the other adapter not seen).
// Nor is a second one: two records of one adapter are damage to the next
// reading, which leaves one out.
TEST(ComNumbers, ALinkedNumberIsNotGivenAgain) {
    World w;
    ASSERT_EQ(33, w.Plug("ttyUSB0", Ftdi("CLONE", "1")));
    comnumbers::State s = comnumbers::ParseState(w.record);
    // Assign is called directly because World lists every present adapter among the others. With
    // none listed, the clone would pass for the recorded adapter moved to port 2 and get 33; only
    // the link that leads elsewhere stands against it.
    const comnumbers::Assignment a = comnumbers::Assign(s.records, Ftdi("CLONE", "2"), {}, {{33, false}});
    EXPECT_EQ(0, a.com);
    // The number that was refused, so that a caller can name it, while com stays 0 and the record
    // needs no new writing.
    EXPECT_EQ(33, a.conflict);
    EXPECT_FALSE(a.changed);
    EXPECT_FALSE(comnumbers::ParseState(comnumbers::FormatState(s.records)).damaged);
}

TEST(ComNumbers, EscapeKeepsValuesToOneToken) {
    // The value with a zero byte is given its length, 5, because a string built from the bare
    // literal would end before that byte.
    const std::string values[] = {"", "A1B2C3", "../../x", "a b", "line\nnext", std::string("nul\0x", 5),
                                  "\x1b[31m", "back\\slash", "\xff\xfe", "key=value", "é"};
    for (const std::string& v : values) {
        const std::string e = comnumbers::Escape(v);
        // A record's line is fields parted by spaces, each with a name and "=", so a value may
        // hold neither. The byte is unsigned so that 0xff compares as 255 and fails the upper
        // bound, not as a negative number.
        for (unsigned char c : e) EXPECT_TRUE(c > 0x20 && c < 0x7f && c != '=') << e;
        std::string back;
        ASSERT_TRUE(comnumbers::Unescape(e, back)) << e;
        EXPECT_EQ(v, back);
    }
    std::string out;
    // Each is something Escape would not write: too few or wrong hex digits, a lone backslash, a
    // raw space or "=", and a short form such as \n, which this escape does not have.
    for (const char* bad : {"\\x4", "\\xzz", "\\", "a b", "x\\n", "a=b"}) EXPECT_FALSE(comnumbers::Unescape(bad, out)) << bad;
}

TEST(ComNumbers, DamagedRecordsAreLeftOutAndTold) {
    const std::string head = "tolvo-com-numbers 1\n";
    const std::string good = "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0\n";
    const std::string good2 = "65 ttyACM port usb=1d6b:0104 if=02 serial= port=p/2:1.0\n";
    const std::string head2 = "tolvo-com-numbers 2\n";
    const std::string good2v = "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0 place=0 seen=7\n";
    const std::string quad0 = "34 ttyUSB serial usb=0403:6001 if=00 serial=QUAD port=p/3:1.0 place=0 seen=1\n";
    // The sighting is the longest one accepted, 19 digits. The case that cuts this line takes off
    // just its line end, and the line is still refused, since a number cut within its digits would
    // look just as complete.
    const std::string quad1 = "35 ttyUSB serial usb=0403:6001 if=00 serial=QUAD port=p/3:1.0 place=1 seen=9999999999999999999\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> kept;
        bool damaged;
    } cases[] = {
        {"empty: damaged, the helper never writes an empty file", "", {}, true},
        {"as written", head + "# note\n\n" + good + good2, {33, 65}, false},
        {"no header", good + good2, {}, true},
        {"another file altogether", "\x7f" "ELF\x02\x01\x01\0\0\0garbage\n" + good, {}, true},
        {"a line that is no record", head + good + "hello world\n" + good2, {33, 65}, true},
        {"a number outside its range", head + "34 ttyACM port usb=1d6b:0104 if=02 serial= port=p/1:1.0\n" + good, {33}, true},
        {"a number with a leading zero", head + "033 ttyUSB port usb=0403:6001 if=00 serial= port=p/9:1.0\n", {}, true},
        {"a family of no range", head + "1 ttyS port usb=0403:6001 if=00 serial= port=p/9:1.0\n", {}, true},
        {"a number given twice: the first stands", head + good + "33 ttyUSB port usb=0403:6001 if=00 serial= port=p/5:1.0\n", {33}, true},
        {"an adapter given twice", head + good + "34 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/7:1.0\n", {33}, true},
        {"a serial record without a serial", head + "33 ttyUSB serial usb=0403:6001 if=00 serial= port=p/1:1.0\n", {}, true},
        {"a bad escape", head + "33 ttyUSB serial usb=0403:6001 if=00 serial=\\x4g port=p/1:1.0\n" + good2, {65}, true},
        {"a raw control byte", head + "33 ttyUSB serial usb=0403:6001 if=00 serial=a\x1b" "b port=p/1:1.0\n", {}, true},
        {"bad USB IDs", head + "33 ttyUSB port usb=0403-6001 if=00 serial= port=p/1:1.0\n", {}, true},
        {"two spaces", head + "33  ttyUSB port usb=0403:6001 if=00 serial= port=p/1:1.0\n", {}, true},
        {"cut short by a power cut (not our writing, which renames)", head + good + good2.substr(0, 20), {33}, true},
        {"cut inside its last line, still a record's form", head + good + good2.substr(0, good2.size() - 4), {33}, true},
        {"cut inside the first line", head.substr(0, 10), {}, true},
        {"the second format as written", head2 + good2v + quad0 + quad1, {33, 34, 35}, false},
        {"the second format cut inside its last line", head2 + quad0 + quad1.substr(0, quad1.size() - 1), {34}, true},
        {"the second format's fields under the first's header", head + quad0, {}, true},
        {"the first format's fields under the second's header", head2 + good, {}, true},
        {"a place with a leading zero", head2 + "33 ttyUSB port usb=0403:6001 if=00 serial= port=p/1:1.0 place=01 seen=1\n", {}, true},
        {"a place beyond any adapter's", head2 + "33 ttyUSB port usb=0403:6001 if=00 serial= port=p/1:1.0 place=256 seen=1\n", {}, true},
        {"a sighting beyond its digits", head2 + "33 ttyUSB port usb=0403:6001 if=00 serial= port=p/1:1.0 place=0 seen=" +
                                         std::string(20, '9') + "\n", {}, true},
        {"one port given twice", head2 + quad0 + "36 ttyUSB serial usb=0403:6001 if=00 serial=QUAD port=p/9:1.0 place=0 seen=4\n",
         {34}, true},
        {"the third format as written", "tolvo-com-numbers 3\n" + std::string("33 ttyUSB port usb=0403:6001 if=00 serial= "
         "port=p/3:1.0 hub=1 place=0 seen=1\n34 ttyUSB port usb=0403:6001 if=00 serial= port=p/3:1.0 hub=2 place=0 seen=2\n"),
         {33, 34}, false},
        {"the third format, one port of one root hub given twice", "tolvo-com-numbers 3\n" + std::string("33 ttyUSB port "
         "usb=0403:6001 if=00 serial= port=p/3:1.0 hub=2 place=0 seen=1\n34 ttyUSB port usb=0403:6001 if=00 serial= "
         "port=p/3:1.0 hub=2 place=0 seen=2\n"), {33}, true},
        {"the second format's fields under the third's header", "tolvo-com-numbers 3\n" + quad0, {}, true},
        {"a root hub beyond a byte", "tolvo-com-numbers 3\n" + std::string("33 ttyUSB port usb=0403:6001 if=00 serial= "
         "port=p/3:1.0 hub=256 place=0 seen=1\n"), {}, true},
        {"CRLF line ends (edited on another system)", "tolvo-com-numbers 1\r\n# note\r\n" + std::string(
         "33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0\r\n65 ttyACM port usb=1d6b:0104 if=02 serial= "
         "port=p/2:1.0\r\n"), {33, 65}, false},
        {"a byte order mark", "\xef\xbb\xbf" + head + good, {33}, false},
        {"nothing but a byte order mark", "\xef\xbb\xbf", {}, true},
        {"a huge line", head + "33 ttyUSB serial usb=0403:6001 if=00 serial=" + std::string(10000, 'A') + " port=p/1:1.0\n" + good2,
         {65}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const comnumbers::State s = comnumbers::ParseState(c.text);
        std::vector<int> kept;
        for (const auto& r : s.records) kept.push_back(r.com);
        EXPECT_EQ(c.kept, kept);
        EXPECT_EQ(c.damaged, s.damaged);
        // Damage and its explanation go together: a damaged record has at least one problem to
        // tell, a sound one has none.
        EXPECT_EQ(c.damaged, !s.problems.empty());
        // The problems may speak of text taken from a broken file, such as the line with a raw
        // escape byte, so they must come out as printable ASCII whatever the file held.
        for (const std::string& p : s.problems)
            for (unsigned char ch : p) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "a problem told with raw bytes: " << p;
    }
}

TEST(ComNumbers, TheRecordReadsBackAsWritten) {
    std::vector<comnumbers::Record> records;
    for (int place = 0; place < 8; ++place) {
        comnumbers::Record r;
        // The numbers run down from 40 to 33, so the list is not in the order of COM numbers.
        r.com = 40 - place;
        r.key = place % 2 ? comnumbers::Key::Port : comnumbers::Key::Serial;
        // Odd places have no serial number and are keyed by port. Even ones carry a space, a line
        // feed and a backslash, each of which would break the line if written raw. All eight share
        // one port, so only the place tells those of a kind apart.
        r.adapter = OnePort(Ftdi(place % 2 ? "" : "OCTO \n\\", "2.4"), place);
        r.seen = 1000ull * place;
        records.push_back(r);
    }
    const comnumbers::State s = comnumbers::ParseState(comnumbers::FormatState(records));
    // The message is evaluated only when the assertion fails, so front() is not called on the
    // empty list of a sound record.
    ASSERT_FALSE(s.damaged) << s.problems.front();
    ASSERT_EQ(records.size(), s.records.size());
    for (const comnumbers::Record& r : records) {
        // Records are matched by COM number, not by position, so the test does not depend on the
        // order in which they are written.
        const auto back = std::find_if(s.records.begin(), s.records.end(), [&](const auto& o) { return o.com == r.com; });
        ASSERT_NE(s.records.end(), back);
        EXPECT_EQ(r.key, back->key);
        EXPECT_EQ(r.adapter.serial, back->adapter.serial);
        EXPECT_EQ(r.adapter.port, back->adapter.port);
        EXPECT_EQ(r.adapter.place, back->adapter.place);
        EXPECT_EQ(r.seen, back->seen);
    }
}

// What a damaged record leaves is never another adapter's number: numbers
// of the lines kept stay theirs, and a new adapter gets a free one.
TEST(ComNumbers, ADamagedRecordGivesNoKeptNumberAway) {
    World w;
    w.record = "tolvo-com-numbers 1\n33 ttyUSB serial usb=0403:6001 if=00 serial=RIG-A port=p/1:1.0\n"
               "34 ttyUSB garbage\n";
    // The line of 34 could not be read, so that number counts as free and is the lowest one. 33 is
    // kept for RIG-A, though it is not plugged in yet.
    EXPECT_EQ(34, w.Plug("ttyUSB0", Ftdi("RIG-B", "2")));
    EXPECT_EQ(33, w.Plug("ttyUSB1", Ftdi("RIG-A", "3")));
    // Only the records that were understood are written back, so the garbage line is gone after
    // the first change.
    EXPECT_FALSE(comnumbers::ParseState(w.record).damaged) << "written afresh";
}

}  // namespace
