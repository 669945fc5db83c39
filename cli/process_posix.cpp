// SPDX-License-Identifier: MIT
#include "process.h"

#include "ComTools.h"
#include "net_port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace cli {

namespace {

// The signals by which a user, a script, a supervisor or a time limit ends
// a program. One not caught here would leave the lock file behind, and a
// pseudo-terminal marked exclusive (TIOCEXCL) for as long as its far end
// runs. SIGKILL cannot be caught; the command line tells what it leaves
// (open_failure_posix.cpp).
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

volatile sig_atomic_t gPort = 0;

// While the end signals wait, a network port's open may take up to its
// connect time-out (a minute at most): a Ctrl-C or a supervisor's TERM must
// not wait for it. A signalfd of the held signals becomes readable as soon
// as one is pending, and every wait of the open ends on it (SetOpenCancel);
// the signal itself stays pending and ends the program once it is let
// through, as it would have.
int gOpenCancel = -1;
bool gOpened = false;  // only the open is cut short, never the close's last writes

void StopCancelling() {
    if (gOpenCancel < 0) return;
    serial::net::SetOpenCancel(-1);
    close(gOpenCancel);
    gOpenCancel = -1;
}

sigset_t EndSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kEndSignals) sigaddset(&set, s);
    return set;
}

// Only calls that are safe in a handler: the close undoes TIOCEXCL, unlinks
// our lock file and closes the descriptor. SA_RESETHAND has put the default
// action back; the signal raised here comes once the handler returns.
void CloseAndEnd(int signal) {
    ComClose(static_cast<unsigned int>(gPort));
    raise(signal);
}

}  // namespace

bool KeepStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free descriptor: this one.
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) return false;
        if (null != fd) close(null);
    }
    return true;
}

void HoldEndSignals() {
    const sigset_t set = EndSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (gOpenCancel < 0 && !gOpened) {
        // Linux queues a held signal even when its action is to ignore it:
        // one the caller ignores (nohup, a script's background job) must not
        // cut the open short, so it stays out of the signalfd's set.
        sigset_t cancelling = set;
        for (const int s : kEndSignals) {
            struct sigaction before {};
            if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) sigdelset(&cancelling, s);
        }
        gOpenCancel = signalfd(-1, &cancelling, SFD_CLOEXEC | SFD_NONBLOCK);
        // Without one, the open runs to its own end, as it always did.
        if (gOpenCancel >= 0) serial::net::SetOpenCancel(gOpenCancel);
    }
}

void ReportClosedPipes() { std::signal(SIGPIPE, SIG_IGN); }

void CloseOnEndSignals(unsigned int port) {
    StopCancelling();
    gOpened = true;
    gPort = static_cast<sig_atomic_t>(port);
    struct sigaction sa {};
    sa.sa_handler = CloseAndEnd;
    sa.sa_flags = SA_RESETHAND;
    sa.sa_mask = EndSignals();
    for (const int s : kEndSignals) {
        // A signal the caller ignores stays ignored (nohup).
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
    const sigset_t set = EndSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void ActAsAlways() {
    StopCancelling();
    for (const int s : kEndSignals) {
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == CloseAndEnd) std::signal(s, SIG_DFL);
    }
    const sigset_t set = EndSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Read by the layer at its first call, which comes after this.
bool WaitForInput(int, int& error) {
    pollfd in = {fileno(stdin), POLLIN, 0};
    if (poll(&in, 1, -1) >= 0 || errno == EINTR) return true;
    error = errno;
    return false;
}

void TraceToStandardError() { setenv("TOLVO_SERIAL_TRACE", "-", 1); }

}  // namespace cli
