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

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "--root") == 0) {  // a tree of a test's own: ROOT/sys, ROOT/dev, ROOT/var
        root = argv[2];
        at = 3;
    }
    if (argc != at + 1) return Usage();
    const std::string devpath = argv[at];
    openlog("tolvo_com_number", LOG_PID | LOG_PERROR, LOG_DAEMON);

    Adapter adapter;
    std::string why;
    if (!ReadAdapter(root + "/sys", devpath, adapter, why)) {
        Log(LOG_DEBUG, portlist::SafeText(devpath) + ": no COM number (" + why + ")");
        return 0;
    }
    const std::string tty = devpath.substr(devpath.rfind('/') + 1);
    const std::string who = tty + " (" + (adapter.serial.empty() ? "no serial number" : "serial " + portlist::SafeText(adapter.serial)) +
                            ", port " + portlist::SafeText(adapter.port) + ")";

    StateStore store;
    std::string text, err;
    const std::string dir = root + kStateDir;
    // The package makes the directory; it is not made here: missing, it is
    // most likely a /var not mounted yet at boot, and a record written below
    // it would be hidden by the mount and tell other numbers than the real one.
    if (!store.Open(dir, false, 20, err) || !store.Read(text, err)) {
        // Without its record no number can be kept: none is given, and the
        // adapter has no COM number until its next event.
        Log(LOG_ERR, who + ": no COM number: " + err);
        return 0;
    }
    State state = ParseState(text);
    for (const std::string& p : state.problems)
        Log(LOG_WARNING, dir + "/" + kStateName + " damaged: " + p);

    std::vector<Adapter> others;
    for (const Present& p : PresentAdapters(root + "/sys"))
        if (p.tty != tty) others.push_back(p.adapter);
    const Assignment a = Assign(state.records, adapter, others, LinksNow(root + kLinkDir, RangeStart(adapter.family), tty));
    if (!a.com) {
        Log(LOG_ERR, who + ": no COM number: all " + std::to_string(kRangeSize) +
                         " of its range are recorded (tolvo_serial_ports --forget COM frees one)");
        return 0;
    }
    if (a.changed || state.damaged) {
        if (state.damaged) {
            store.KeepDamaged();
            Log(LOG_WARNING, dir + "/" + kStateName + " written afresh; the damaged one kept as " + kStateName + ".damaged");
        }
        if (!store.Write(FormatState(state.records), err)) {
            Log(LOG_ERR, who + ": COM " + std::to_string(a.com) + " not recorded, none given: " + err);
            return 0;
        }
        if (a.changed) Log(LOG_INFO, who + ": COM " + std::to_string(a.com));
    }
    std::printf("TOLVO_COM=%d\n", a.com);
    return 0;
}
