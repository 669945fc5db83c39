// SPDX-License-Identifier: MIT
// Windows gives every process valid standard handles or none that a port
// could take, and closes the port's handle when the process ends: there is
// no lock file to remove.
#include "process.h"

#include <cstdlib>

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
// The layer's trace of a network port's calls, on standard error.
void TraceToStandardError() { _putenv_s("TOLVO_SERIAL_TRACE", "-"); }

}  // namespace cli
