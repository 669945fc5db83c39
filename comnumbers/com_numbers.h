// SPDX-License-Identifier: MIT
// Stable COM numbers for USB serial adapters: the record the udev helper keeps
// in /var/lib and the rule by which an adapter gets its number. Pure
// functions over the record's text and the adapters' identities, so that the
// helper, the port list and the tests share one reading of it.
#ifndef TOLVO_COM_NUMBERS_H
#define TOLVO_COM_NUMBERS_H

#include <map>
#include <string>
#include <vector>

namespace comnumbers {

// Where the system keeps its record and names the devices. The dialog only
// reads them: the helper that udev runs is their one writer.
constexpr const char* kStateDir = "/var/lib/tolvo-serial-sample";
constexpr const char* kStateName = "com-numbers";
constexpr const char* kLinkDir = "/dev/serial/tolvo";
// The rule's name, and udev's directories in the order udev lets one name
// stand in for another (a link to /dev/null in /etc turns it off).
constexpr const char* kRuleName = "60-tolvo-serial-sample.rules";
constexpr const char* kRuleDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                     "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
constexpr int kRangeSize = 32;
// The most a tty's place on its interface can be: the kernel's port_number is a byte.
constexpr int kMaxPlace = 255;

// What a USB tty is, as sysfs tells it. Every string but `family` comes from
// the device or the kernel's names for it and is taken as it is: escaped
// wherever it is written down, never used as a path.
struct Adapter {
    std::string family;  // "ttyUSB" or "ttyACM": which range of numbers it gets
    std::string usb;     // vendor:product, "0403:6001"
    std::string iface;   // the USB interface number, "00" (a dual adapter has two)
    std::string serial;  // the USB serial number, empty without one
    std::string port;    // controller and hub ports, "pci0000:00/0000:00:04.0/2.3:1.0"
    // The tty's place on its interface: 0, or 0-7 on an 8-port adapter whose
    // ports all sit on one interface (same IDs, serial number and port path).
    int place = 0;
    // The kernel's number of the tty now (12 of ttyUSB12), -1 unknown: not
    // part of the identity, only the order in which new adapters are numbered.
    int ttyIndex = -1;
    // The root hub the port is on, as its place among its controller's root
    // hubs: 1, or 2 for the second (an xHCI controller has a high-speed one
    // and a SuperSpeed one, each with its own port 3). 0 unknown: a record
    // written before the format knew it, which stands for either.
    int hub = 0;
    // Whether `place` is the driver's port_number (else the kernel's order):
    // not part of the identity, only what the log says of the place.
    bool placeFromDriver = false;
};

// By what a record knows its adapter: the serial number on any port, or the
// port (no serial number, or one that another present adapter also reports).
enum class Key { Serial, Port };

struct Record {
    int com = 0;
    Key key = Key::Port;
    Adapter adapter;  // for a serial record, `port` is where it was last seen
    // When it was seen last, as the order of sightings (1, 2, ...; 0 for a
    // record of the first format), not the clock: a board without a clock
    // may start in 1970. A full range gives the lowest one's number away.
    unsigned long long seen = 0;
};

struct State {
    std::vector<Record> records;
    std::vector<std::string> problems;  // one line each, for the system log
    bool damaged = false;               // the text was not all a record of ours
    // The format of a record written by a newer version (0 for one of ours).
    // Such a record is never damaged to us and never written: `records` holds
    // the lines that read as lines of ours, the others are not ours to judge.
    int newer = 0;
    // Edited on another system: a byte order mark before its first line or
    // CRLF line ends, read as if without them, to be written anew without.
    bool edited = false;
};

// The newest format this version writes, and what a newer record is told by.
constexpr int kFormat = 3;
std::string NewerFormatNote(int format);

// The first COM number of a family's range (33 for ttyUSB, 65 for ttyACM), 0 for another.
int RangeStart(const std::string& family);

// Bytes outside a small printable set as \xHH, so that a value holds no
// space, newline, control byte or backslash of its own.
std::string Escape(const std::string& raw);
bool Unescape(const std::string& text, std::string& raw);

// Reads the record (the text of a file that exists: a missing one is no
// record yet, State{}). A line that is not a record of ours, a COM number or
// an adapter given twice, is left out and told in `problems`; without our
// first line nothing of the text is taken. A last line without its newline
// was cut short and is left out; an empty text is damaged (the helper never
// writes one). Records of the first two formats (no place, no sighting; no
// root hub) are read; a newer one is read as far as its lines are ours.
State ParseState(const std::string& text);
std::string FormatState(const std::vector<Record>& records);

// Which stable links exist now: COM number -> whether it leads to the adapter
// being numbered (a number another present adapter's link holds is never given).
using Links = std::map<int, bool>;

struct Assignment {
    int com = 0;           // 0: its range is full of adapters present, no number
    bool changed = false;  // `records` was changed and is to be written
    bool known = false;    // the number was recorded as this adapter's already (only a sighting or its port changed)
    bool tookOver = false; // the range was full: `lost`, absent, gave its number up
    int keptForOthers = 0; // no number: this many free ones are kept for new adapters before it in the fixed order
    // No number: COM `conflict` is recorded for this adapter but linked to
    // another tty present now, or (`misplaced`) the tty's own link names
    // COM `conflict`, recorded for another port of its adapter. Either way a
    // number given would be another port's, or a second record of the
    // adapter, which the next reading takes for damage.
    int conflict = 0;
    bool misplaced = false;
    Record lost;
};

// The COM number of `adapter`, given the other adapters present now; adds or
// updates its record in `records`. Of several new adapters of a family
// present at once, the lowest tty gets the lowest free number, whichever's
// event comes first. With the range full, the absent adapter seen longest
// ago loses its number to this one.
Assignment Assign(std::vector<Record>& records, const Adapter& adapter, const std::vector<Adapter>& others,
                  const Links& links);

// How the port list names a record's adapter: "serial X" or "port P", made safe to show.
std::string Describe(const Record& record);

}  // namespace comnumbers

#endif
