// SPDX-License-Identifier: MIT
// Windows gives every process valid standard handles or none that a port
// could take, and closes the port's handle when the process ends: there is
// no lock file to remove.
#include "process.h"

#include <iostream>

namespace cli {

bool KeepStandardDescriptors() { return true; }
void ReportClosedPipes() {}  // a closed pipe is a failed write there
void HoldEndSignals() {}
void CloseOnEndSignals(unsigned int) {}
void ActAsAlways() {}
// Windows' standard input has no non-blocking mode to wait out: the failure stands.
bool WaitForInput(int e, int& error) {
    error = e;
    return false;
}
// The platform's own serial calls have no trace of ours.
void TraceToStandardError() { std::cerr << "tolvo_serial_io: --trace: this build writes no trace\n"; }

}  // namespace cli
