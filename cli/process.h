// SPDX-License-Identifier: MIT
// What the program asks of its process around the port: standard descriptors
// that are surely not the port, and the port let go when a signal ends it.
#ifndef TOLVO_CLI_PROCESS_H
#define TOLVO_CLI_PROCESS_H

namespace cli {

// Before anything is opened: descriptors 0-2 that were closed are opened onto
// the null device, so that the port can never become one of them and get the
// program's output or messages written into the device. False when that
// could not be done: then nothing may be opened.
bool KeepStandardDescriptors();

// From the start, also for --help: a closed pipe on the output is an output
// error, told and given its exit status, not the end of the program.
void ReportClosedPipes();

// From before the open to after the close: the end signals (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM) wait
// while the port is being opened or closed (HoldEndSignals), close the port
// and its lock file and then end the program as they would have
// (CloseOnEndSignals, once the port is open), and act as always again after
// the close (ActAsAlways), a signal that came meanwhile included.
void HoldEndSignals();
void CloseOnEndSignals(unsigned int port);
void ActAsAlways();

// Standard input whose read failed with `e`, EAGAIN or EWOULDBLOCK, as one
// left non-blocking by whoever passed it on: waits until it has more (or its
// end, or an error) and is true; false with `error` set when it cannot wait.
bool WaitForInput(int e, int& error);

// --trace: the serial layer's trace goes to standard error, as with
// TOLVO_SERIAL_TRACE=- (which it sets, over any file the variable named).
void TraceToStandardError();

}  // namespace cli

#endif
