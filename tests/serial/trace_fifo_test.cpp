// SPDX-License-Identifier: MIT
// The trace written to a FIFO whose reader misbehaves. A reader that goes
// away ends the trace and nothing else: not the program by SIGPIPE, not a
// SIGPIPE of the program's own pipes that was waiting to be taken. A reader
// that stops reading ends the trace after a short wait, and every serial
// call goes on. A process opens its trace once, at its first serial call,
// so each case runs in a child of its own and expects it to live to its end
// (a death test whose child exits 0), saying on stderr why the trace ended.
#include "ComTools.h"
#include "device_names.h"
#include "pty_pair.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The FIFO, named before main; only the children make serial calls, so the
// test program itself never opens it.
const std::string kFifo = [] {
    char dir[] = "/tmp/trace-fifo-test-XXXXXX";
    const std::string path = std::string(mkdtemp(dir)) + "/trace";
    mkfifo(path.c_str(), 0600);
    setenv("TOLVO_SERIAL_TRACE", path.c_str(), 1);
    return path;
}();

struct RemoveFifo {
    ~RemoveFifo() {
        std::remove(kFifo.c_str());
        rmdir(kFifo.substr(0, kFifo.rfind('/')).c_str());
    }
} gRemoveFifo;

constexpr int kCom = 70;
constexpr unsigned kIdx = kCom - 1;

// What the child says on stderr, all of it: one line.
std::string OnlyLine(const char* why) {
    return std::string("^[^\n]*: the trace \\(TOLVO_SERIAL_TRACE\\) could not be written: ") + why +
           "; it ends here\n$";
}

// In the child: a port on a pty, SIGPIPE as a program has it by default
// (the test runner may have left it ignored or blocked), and the trace
// opened by the first call while the FIFO has `reader`.
struct Child {
    PtyPair pty;
    int reader = -1;
    Child() {
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
        reader = open(kFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    bool Open() { return pty.ok() && reader >= 0 && ComOpen(kIdx, 9600, 0, 0, 1) == 1; }
    bool Write(const std::vector<unsigned char>& frame) {
        const bool whole = ComWrite(kIdx, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
        char buf[4096];
        while (read(pty.master(), buf, sizeof buf) > 0) {
        }
        return whole;
    }
};

const std::vector<unsigned char> kFrame = {'O', 'D', 'A', '\r'};

TEST(TraceFifo, AReaderThatGoesAwayEndsTheTraceNotTheProgram) {
    EXPECT_EXIT(
        {
            Child c;
            bool ok = c.Open();
            close(c.reader);
            for (int i = 0; i < 3; ++i) ok = c.Write(kFrame) && ok;
            ok = ComClose(kIdx) == 1 && ok;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), OnlyLine("Broken pipe"));
}

// The trace may take away a SIGPIPE its own write raised, never one that
// was there before: that one is the program's, from a pipe of its own.
TEST(TraceFifo, ASigpipeOfTheProgramsOwnIsLeftPending) {
    EXPECT_EXIT(
        {
            Child c;
            bool ok = c.Open();
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            int own[2];
            ok = pipe(own) == 0 && ok;
            close(own[0]);
            ok = write(own[1], "x", 1) < 0 && ok;  // EPIPE, and SIGPIPE waits
            close(c.reader);
            ok = c.Write(kFrame) && ok;
            sigset_t pending;
            sigpending(&pending);
            const bool kept = sigismember(&pending, SIGPIPE) == 1;
            ok = ComClose(kIdx) == 1 && ok;
            std::_Exit(ok && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), OnlyLine("Broken pipe"));
}

// A line of about 3000 bytes into a FIFO that holds one page: the second
// finds no room and never will. Were a call to wait for it, the alarm
// would end the child.
TEST(TraceFifo, AReaderThatStopsReadingEndsTheTraceAndTheCallsGoOn) {
    EXPECT_EXIT(
        {
            std::signal(SIGALRM, SIG_DFL);
            alarm(30);
            Child c;
            bool ok = fcntl(c.reader, F_SETPIPE_SZ, 4096) >= 0;
            ok = c.Open() && ok;
            const std::vector<unsigned char> frame(1000, 0x55);
            for (int i = 0; i < 20; ++i) ok = c.Write(frame) && ok;
            ok = ComClose(kIdx) == 1 && ok;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), OnlyLine("a line found no room for 100 ms \\(its reader is too slow or stopped\\)"));
}

}  // namespace
