// SPDX-License-Identifier: MIT
// The port list's look at the COM numbers the system keeps for USB adapters:
// which numbering is in force, what each recorded number's adapter is and
// whether it is plugged in, and (for root) forgetting one.
#ifndef TOLVO_PORTLIST_RECORDED_H
#define TOLVO_PORTLIST_RECORDED_H

#include <ostream>

namespace portlist {

// One line: kept numbers (and where they are recorded), or the fixed table.
// Then, with kept numbers, one line per recorded COM number.
void PrintNumbering(std::ostream& out);

// Removes COM `com`'s record, so that the number may go to another adapter.
// Root only; refused while that adapter is plugged in. Returns the exit code.
int Forget(int com, std::ostream& out, std::ostream& err);

}  // namespace portlist

#endif
