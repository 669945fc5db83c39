// SPDX-License-Identifier: MIT
// tolvo_com_number DEVPATH: run by udev as root (IMPORT{program}) when a
// USB serial tty is added or changed. Gives the adapter its COM number for
// good, keeps it in /var/lib/tolvo-serial-sample/com-numbers, and prints
// TOLVO_COM=N, from which the rule makes the link /dev/serial/tolvo/COMN.
// It prints nothing for a tty it gives no number; it never fails the event.
#include "com_numbers.h"
#include "safe_text.h"
#include "state_store.h"
#include "usb_adapter.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using namespace comnumbers;

void Log(int level, const std::string& message) { syslog(level, "%s", message.c_str()); }

// Which COM links of the adapter's range exist and lead to a device, and
// whether to this one (udev writes them as "../../ttyUSB0").
Links LinksNow(const std::string& linkDir, int start, const std::string& tty) {
    Links links;
    for (int com = start; com < start + kRangeSize; ++com) {
        const std::string link = linkDir + "/COM" + std::to_string(com);
        char target[512];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        struct stat st;
        if (n <= 0 || stat(link.c_str(), &st) != 0) continue;  // none, or one to a device gone
        const std::string to(target, static_cast<std::size_t>(n));
        links[com] = to.substr(to.rfind('/') + 1) == tty;
    }
    return links;
}

int Usage() {
    std::fprintf(stderr, "usage: tolvo_com_number [--root DIR] DEVPATH (run by udev)\n");
    return 2;
}

// One run; what it cannot do is logged, and it prints nothing then.
int Number(const std::string& root, const std::string& devpath) {
    Adapter adapter;
    std::string why;
    if (!ReadAdapter(root + "/sys", devpath, adapter, why)) {
        Log(LOG_DEBUG, text::SafeText(devpath) + ": no COM number (" + why + ")");
        return 0;
    }
    const std::string tty = devpath.substr(devpath.rfind('/') + 1);
    const std::string who = tty + " (" + (adapter.serial.empty() ? "no serial number" : "serial " + text::SafeText(adapter.serial)) +
                            ", port " + text::SafeText(adapter.port) +
                            (adapter.placeFromDriver ? ", port_number " + std::to_string(adapter.place)
                             : adapter.place ? ", place " + std::to_string(adapter.place) + " on its interface in the kernel's order"
                                             : "") +
                            ")";

    StateStore store;
    std::string text, err;
    bool found = false, tooLarge = false;
    const std::string dir = root + kStateDir;
    const std::string record = dir + "/" + kStateName;
    // The package makes the directory; it is not made here: missing, it is
    // most likely a /var not mounted yet at boot, and a record written below
    // it would be hidden by the mount and tell other numbers than the real one.
    if (!store.Open(dir, false, 20, err) || !store.Read(text, found, err, &tooLarge)) {
        // Without its record no number can be kept: none is given, and the
        // adapter has no COM number until its next event.
        Log(LOG_ERR, who + ": no COM number: " + err);
        return 0;
    }
    State state = found ? ParseState(text) : State{};
    if (tooLarge) {
        // Damaged like any text that is not ours: kept aside, numbered afresh.
        state = State{};
        state.damaged = true;
        state.problems.push_back("larger than any record (" + std::to_string(kMaxStateSize) +
                                 " bytes): none of it is used, numbering starts afresh");
    }
    for (const std::string& p : state.problems) Log(LOG_WARNING, record + " damaged: " + p);

    std::vector<Adapter> others;
    for (const Present& p : PresentAdapters(root + "/sys"))
        if (p.tty != tty) others.push_back(p.adapter);
    const Links links = LinksNow(root + kLinkDir, RangeStart(adapter.family), tty);
    const Assignment a = Assign(state.records, adapter, others, links);
    if (state.newer) {
        // Left as it is for the version that wrote it: a number it holds for
        // this adapter (or its link holds now) is given, no other, and
        // nothing is written.
        const auto link = links.find(a.com);
        const bool given = a.com && (a.known || (link != links.end() && link->second));
        Log(LOG_WARNING, record + " " + NewerFormatNote(state.newer) + ". " + who + ": " +
                             (given ? "COM " + std::to_string(a.com) + ", as it holds" : "no COM number"));
        if (given) std::printf("TOLVO_COM=%d\n", a.com);
        return 0;
    }
    if (!a.com) {
        if (a.misplaced)
            Log(LOG_ERR, who + ": no COM number: its link COM " + std::to_string(a.conflict) +
                             " is recorded for another port of its adapter, so its place on the interface is not what "
                             "it was (ports before it gone: an unplug under way)");
        else if (a.conflict)
            Log(LOG_ERR, who + ": no COM number: COM " + std::to_string(a.conflict) +
                             ", recorded for it, is linked to another tty plugged in now (another port of its adapter "
                             "while the interface's ports go, or a link udev has not removed yet); a second number "
                             "would record the adapter twice");
        else if (a.keptForOthers)
            Log(LOG_ERR, who + ": no COM number: of its range, " + std::to_string(a.keptForOthers) +
                             " free kept for new adapters before it in the kernel's order, the rest held by adapters "
                             "plugged in now");
        else
            Log(LOG_ERR, who + ": no COM number: all " + std::to_string(kRangeSize) +
                             " of its range are held by adapters plugged in now");
        return 0;
    }
    if (a.changed || state.damaged || state.edited) {
        std::string kept;
        if (!store.Write(FormatState(state.records), err, state.damaged ? &kept : nullptr)) {
            // A number the record holds for this adapter stays its own: only
            // the news (its sighting, its port) is lost. Any other is not given.
            const std::string left = state.damaged ? " (the damaged record is left as it was)" : "";
            if (!a.known) {
                Log(LOG_ERR, who + ": COM " + std::to_string(a.com) + " not recorded, none given: " + err + left);
                return 0;
            }
            Log(LOG_ERR, who + ": COM " + std::to_string(a.com) + ", as recorded; this sighting not recorded: " + err + left);
            std::printf("TOLVO_COM=%d\n", a.com);
            return 0;
        }
        if (state.edited && !state.damaged)
            Log(LOG_NOTICE, record + " was edited with a byte order mark or CRLF line ends: read as it is, "
                                     "written anew without them");
        if (state.damaged) Log(kept.find("could not") == std::string::npos ? LOG_WARNING : LOG_ERR,
                               record + " written afresh; " + kept);
        if (a.tookOver)
            Log(LOG_WARNING, who + ": COM " + std::to_string(a.com) + ", taken from the adapter seen longest ago, " +
                                 Describe(a.lost) + ": all " + std::to_string(kRangeSize) + " of its range were recorded");
        else if (a.changed)
            Log(LOG_INFO, who + ": COM " + std::to_string(a.com));
    }
    std::printf("TOLVO_COM=%d\n", a.com);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "--root") == 0) {  // a tree of a test's own: ROOT/sys, ROOT/dev, ROOT/var
        root = argv[2];
        at = 3;
    }
    if (argc != at + 1) return Usage();
    openlog("tolvo_com_number", LOG_PID | LOG_PERROR, LOG_DAEMON);
    // udev is told nothing of a failure but by the missing line: whatever
    // goes wrong is logged, and the event goes on without a number.
    try {
        return Number(root, argv[at]);
    } catch (const std::exception& e) {
        Log(LOG_ERR, text::SafeText(argv[at]) + ": no COM number: " + text::SafeText(e.what()));
    } catch (...) {
        Log(LOG_ERR, text::SafeText(argv[at]) + ": no COM number: an unknown failure");
    }
    return 0;
}
