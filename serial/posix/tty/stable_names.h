// SPDX-License-Identifier: MIT
// COM numbers that the system keeps for USB serial adapters (the udev rule
// of the package): COM n is the link /dev/serial/tolvo/COMn. Only read here;
// the helper udev runs is the one writer.
#ifndef TOLVO_POSIX_STABLE_NAMES_H
#define TOLVO_POSIX_STABLE_NAMES_H

#include <cstddef>

namespace serial::tty {

enum class StableName {
    NotInForce,  // no record of stable numbers here, or a COM number outside 33-96: the fixed table
    Linked,      // out holds the device node the link leads to
    Absent       // in force, but no adapter has this number now: out holds the link's path
};

// True when the system keeps stable numbers: its links exist, or its record
// and the udev rule that writes it (not turned off).
bool StableNumbersInForce();
bool StableRuleInstalled();

StableName StableDevicePath(int comNumber, char* out, std::size_t outLen);

// In-process seam for tests: the links, the record and the rule under ROOT
// (ROOT/dev/serial/tolvo, ROOT/var/lib/tolvo-serial-sample, ROOT/usr/lib/udev/rules.d...),
// or back at the default with nullptr: / , or the absolute path in
// TOLVO_STABLE_NUMBERS_ROOT when that is set (a test's whole program).
void OverrideStableRoot(const char* root);

// Where the record and the links are now (for the port list).
const char* StableRecordPath();
const char* StableLinkDir();

}  // namespace serial::tty

#endif
