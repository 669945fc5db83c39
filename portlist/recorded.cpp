// SPDX-License-Identifier: MIT
#include "recorded.h"

#include "com_numbers.h"
#include "stable_names.h"
#include "state_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace portlist {
namespace {

// Shows which COM numbering holds for USB adapters and drops a single kept number on request.
// PrintNumbering and Forget work on the same record file: the first reads it with ReadStateFile,
// the second reads and rewrites it through a StateStore. Whether an adapter is present is not
// taken from the record but from the number's link, which PluggedAt follows at the moment of
// asking.
std::string LinkOf(int com) { return std::string(serial::tty::StableLinkDir()) + "/COM" + std::to_string(com); }

// The node COM `com`'s link leads to now, empty when the adapter is not plugged in.
std::string PluggedAt(int com) {
    char node[PATH_MAX];
    struct stat st;
    // realpath fails on a missing or dangling link, and the character device test turns away a
    // link that leads to a plain file or directory. The result is the resolved node, not the link.
    if (!realpath(LinkOf(com).c_str(), node) || stat(node, &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    return node;
}

// "/a/b/c" gives "/a/b"; a path without a slash comes back whole, since rfind's npos then serves
// as the length.
std::string Dirname(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

void PrintNumbering(std::ostream& out) {
    const std::string record = serial::tty::StableRecordPath();
    if (!serial::tty::StableNumbersInForce()) {
        struct stat st;
        // lstat only chooses the wording here. It does not follow links, so a record path that is
        // a dangling link still counts as a record.
        out << "\nUSB adapters: COM numbers by the fixed table (ttyUSB0 is COM 33, ttyACM0 COM 65, in the\n"
               "kernel's order): "
            << (lstat(record.c_str(), &st) == 0 ? "the udev rule that keeps them is not installed (its record stays in "
                                                : "no record of kept numbers here (")
            << record << ").\n";
        return;
    }
    out << "\nUSB adapters keep their COM numbers, as recorded in " << record << ":\n";
    std::string text, err;
    bool found = false;
    if (!comnumbers::ReadStateFile(record, text, found, err)) {
        out << "  the record cannot be read (" << err << ")\n";
        return;
    }
    // A successful read that found no file gives an empty State, which ends below as "no adapter
    // recorded yet" and not as an error.
    const comnumbers::State state = found ? comnumbers::ParseState(text) : comnumbers::State{};
    // Neither a newer format nor damage ends the listing: the records that could be parsed are
    // still shown after the note.
    if (state.newer) out << "  the record was " << comnumbers::NewerFormatNote(state.newer) << "\n";
    if (state.damaged)
        out << "  the record is damaged (" << state.problems.front()
            << "); it is written afresh when an adapter is plugged in next\n";
    if (state.records.empty()) {
        out << "  no adapter recorded yet\n";
        return;
    }
    std::vector<comnumbers::Record> records = state.records;
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.com < b.com; });
    for (const auto& r : records) {
        const std::string at = PluggedAt(r.com);
        std::string com = std::to_string(r.com);
        // The padding lines up the descriptions: COM 7 gets three spaces, COM 33 two, COM 128 one.
        // The min keeps the unsigned subtraction from wrapping if a number were longer.
        out << "  COM " << com << std::string(4 - std::min<std::size_t>(3, com.size()), ' ')
            << comnumbers::Describe(r) << ": " << (at.empty() ? "not plugged in" : "plugged in, " + at) << "\n";
    }
}

// Each refusal returns 1 before anything is written; 0 comes only after the new record is stored.
// The missing directory is tested before the root check, so an ordinary user is not sent to sudo
// when there is nothing to forget.
int Forget(int com, std::ostream& out, std::ostream& err) {
    const std::string dir = Dirname(serial::tty::StableRecordPath());
    struct stat st;
    // Only ENOENT means that nothing is kept here. Another lstat failure goes on to the checks
    // below.
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        // The package makes the directory, and /var is mounted by the time
        // anyone runs this: missing, no number has ever been kept here.
        err << "tolvo_serial_ports: no COM numbers are kept here (" << dir
            << " does not exist: the tolvo-serial-sample package, whose udev rule keeps them, is not installed), "
               "so there is none to forget\n";
        return 1;
    }
    if (geteuid() != 0) {
        err << "tolvo_serial_ports: only root may forget a COM number (sudo tolvo_serial_ports --forget " << com << ")\n";
        return 1;
    }
    if (!PluggedAt(com).empty()) {
        err << "tolvo_serial_ports: COM " << com << "'s adapter is plugged in (" << PluggedAt(com)
            << "): unplug it first, or it would keep the number\n";
        return 1;
    }
    comnumbers::StateStore store;
    std::string text, why;
    bool found = false;
    // Read runs only when Open succeeded, and one message serves both because each gets `why` to
    // explain itself.
    if (!store.Open(dir, false, 20, why) || !store.Read(text, found, why)) {
        err << "tolvo_serial_ports: " << why << "\n";
        return 1;
    }
    comnumbers::State state = found ? comnumbers::ParseState(text) : comnumbers::State{};
    // PrintNumbering lists a newer record, but here it is refused: the write below replaces the
    // text with what FormatState makes of the parsed records alone.
    if (state.newer) {
        err << "tolvo_serial_ports: the record was " << comnumbers::NewerFormatNote(state.newer)
            << "; forget COM " << com << " with that version\n";
        return 1;
    }
    const auto it = std::find_if(state.records.begin(), state.records.end(),
                                 [com](const comnumbers::Record& r) { return r.com == com; });
    if (it == state.records.end()) {
        err << "tolvo_serial_ports: COM " << com << " is not recorded\n";
        return 1;
    }
    // The description has to be taken before the erase, which invalidates `it`; the log and the
    // closing message both need it.
    const std::string what = comnumbers::Describe(*it);
    state.records.erase(it);
    // A damaged record is kept aside, as the helper keeps it: what is not
    // whole in it is gone from the record written now.
    std::string kept;
    if (!store.Write(comnumbers::FormatState(state.records), why, state.damaged ? &kept : nullptr)) {
        err << "tolvo_serial_ports: " << why << "\n";
        return 1;
    }
    // Logged only once the write has succeeded, so the system log names no number that is still
    // recorded.
    openlog("tolvo_serial_ports", LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "COM %d forgotten: %s", com, what.c_str());
    out << "COM " << com << " forgotten (" << what << "); the next new adapter of its range may get it.\n";
    if (state.damaged)
        out << "The record was damaged (" << state.problems.front() << "): written afresh with its whole lines; "
            << kept << ".\n";
    return 0;
}

}  // namespace portlist
