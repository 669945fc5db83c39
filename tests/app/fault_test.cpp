// SPDX-License-Identifier: MIT
// The dialog when things go wrong: the device vanishes, stops reading, never
// stops talking, or is held by someone else; and many connects in a row.
#include "dialog_fixture.h"
#include "port_holder.h"
#include "write_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace dialog_test;

// Generous bounds: they catch a hang or a wait that should not be there,
// not a slow machine.
constexpr long long kSlackMs = 300;
constexpr long long kWriteTimeoutMs = 2 * 4 + 3;  // 4-byte frame at 9600 baud

double ThreadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class FaultTest : public DialogTest {};

TEST_F(FaultTest, VanishedDeviceThenANewOneUnderTheSameName) {
    // The port's name is a link we can re-point, like a node that udev recreates.
    char dir[] = "/tmp/tolvo-vanish-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string link = std::string(dir) + "/port";
    ASSERT_EQ(0, symlink(pty.slavePath().c_str(), link.c_str()));
    serial::tty::OverrideDevicePath(kCom, link.c_str());

    Connect(kCom);
    ASSERT_EQ(kOk, Status());
    pty.CloseMaster();  // the far end goes away mid-session

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuMs();
    Click(dlg, ID_BTNOUTBYTE);
    Click(dlg, ID_BTNOUTBIT);
    Click(dlg, ID_BTNINBYTE);
    EXPECT_EQ(kNoData, ReadText());
    const long long wall = ElapsedMs(start);
    const double cpu = ThreadCpuMs() - cpuStart;
    EXPECT_LT(wall, 100 + kSlackMs);
    EXPECT_LT(cpu, wall / 2.0) << "the failed calls spin instead of failing";

    Click(dlg, ID_BTNCONN);  // the node is gone with its master
    EXPECT_EQ(kCannotOpen, Status());
    EXPECT_EQ(-1, PortNum);

    PtyPair fresh;
    ASSERT_TRUE(fresh.ok());
    ASSERT_EQ(0, unlink(link.c_str()));
    ASSERT_EQ(0, symlink(fresh.slavePath().c_str(), link.c_str()));
    Click(dlg, ID_BTNCONN);
    EXPECT_EQ(kOk, Status());
    Click(dlg, ID_BTNOUTBIT);
    EXPECT_EQ("I@A\r", fresh.Receive(4));
    {
        Responder module(fresh, "3\r");
        Click(dlg, ID_BTNINBYTE);
        EXPECT_EQ("I\r", module.received());
    }
    EXPECT_EQ(wxT("3\r"), ReadText());

    Click(dlg, ID_BTNCONN);  // let go of the fresh pty before it is destroyed
    ComClose(PortNum);
    ComExit();
    ComInit();
    unlink(link.c_str());
    rmdir(dir);
}

TEST_F(FaultTest, StalledReceiverNeverHoldsTheGuiLongerThanTheWriteTimeout) {
    Connect(kCom);
    ASSERT_EQ(kOk, Status());
    // The far end stops reading: fill the tty until it takes nothing more.
    const int out = pty.slave();
    fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
    char block[4096] = {};
    long filled = 0;
    for (;;) {
        const ssize_t w = write(out, block, sizeof block);
        if (w <= 0) break;
        filled += w;
    }
    ASSERT_EQ(EAGAIN, errno);
    ASSERT_GT(filled, 0);

    for (int id : {ID_BTNOUTBYTE, ID_BTNOUTBIT, ID_BTNOUTBYTE, ID_BTNOUTBIT}) {
        const auto start = std::chrono::steady_clock::now();
        Click(dlg, id);
        EXPECT_LT(ElapsedMs(start), kWriteTimeoutMs + kSlackMs) << id;
    }
    // "Lesen" also writes: its wait is the reply wait plus the write time-out at most.
    const auto start = std::chrono::steady_clock::now();
    Click(dlg, ID_BTNINBYTE);
    EXPECT_LT(ElapsedMs(start), 100 + 2 * 2 + 3 + kSlackMs);
    EXPECT_EQ(kNoData, ReadText());

    // Once the far end reads again, frames flow.
    pty.Receive(SIZE_MAX, 50);
    Click(dlg, ID_BTNOUTBIT);
    EXPECT_EQ("I@A\r", pty.Receive(4));
}

// The far end talks without pause: lower case letters before the click, then
// upper case in a running cycle A..Z while "Lesen" runs.
TEST_F(FaultTest, BabblingDeviceShowsOnlyNewBytesInOrder) {
    Connect(kCom);
    ASSERT_EQ(kOk, Status());
    std::string before;
    for (int i = 0; i < 30000; ++i) before += static_cast<char>('a' + i % 26);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        pty.Send(before);
        WaitQueued(4000);
        std::atomic<bool> stop{false};
        std::thread babbler([&] {
            char chunk[64];
            int next = 0;
            while (!stop) {
                for (char& c : chunk) c = static_cast<char>('A' + next++ % 26);
                pty.Send(std::string(chunk, sizeof chunk));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        Click(dlg, ID_BTNINBYTE);
        stop = true;
        babbler.join();

        const std::string shown(ReadText().mb_str(wxConvISO8859_1));
        ASSERT_NE(kNoData, ReadText());
        EXPECT_LE(shown.size(), 1023u);
        EXPECT_GT(shown.size(), 0u);
        EXPECT_EQ(std::string::npos, shown.find_first_of("abcdefghijklmnopqrstuvwxyz"))
            << "a byte queued before the click was shown";
        for (size_t i = 1; i < shown.size(); ++i) {
            if ((shown[i] - 'A') != (shown[i - 1] - 'A' + 1) % 26) {
                ADD_FAILURE() << "out of arrival order at " << i;
                break;
            }
        }
        pty.Receive(SIZE_MAX, 20);  // what the "module" got: requests only
    }
}

// A far end that never stops sending a numbered stream and keeps the tty's
// input at its limit between clicks: records of 8 bytes, "%07u;". The kernel
// moves bytes from its receive buffers into the line discipline on its own
// time, so an empty read can come while bytes from before the click are still
// on their way. Whatever "Lesen" shows must have been written after the click
// began.
class NumberedStream {
public:
    using Clock = std::chrono::steady_clock;
    explicit NumberedStream(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~NumberedStream() {
        stop_ = true;
        thread_.join();
    }
    // True when the write() that handed the byte at this stream offset to the
    // kernel had returned before t.
    bool AcceptedBefore(unsigned long long offset, Clock::time_point t) {
        std::lock_guard<std::mutex> lock(mutex_);
        return offset < writes_.AcceptedBefore(t);
    }

private:
    void Run() {
        std::string pending;
        unsigned long long sent = 0;
        unsigned seq = 0;
        while (!stop_) {
            if (pending.empty()) {
                char record[16];
                for (int i = 0; i < 64; ++i) {
                    std::snprintf(record, sizeof record, "%07u;", seq++ % 10000000u);
                    pending += record;
                }
            }
            const ssize_t w = write(fd_, pending.data(), pending.size());
            if (w > 0) {
                const Clock::time_point now = Clock::now();
                std::lock_guard<std::mutex> lock(mutex_);
                sent += static_cast<unsigned long long>(w);
                writes_.Record(sent, now);
                pending.erase(0, static_cast<size_t>(w));
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 5);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    WriteLog writes_;
    std::thread thread_;
};

TEST_F(FaultTest, StreamAtTheInputLimitShowsNoByteWrittenBeforeTheClick) {
    Connect(kCom);
    ASSERT_EQ(kOk, Status());
    NumberedStream stream(pty.master());
    constexpr int kClicks = 40;
    int stale = 0, shownClicks = 0;
    for (int click = 0; click < kClicks; ++click) {
        WaitQueued(4000);  // the tty filled up again
        const auto clicked = NumberedStream::Clock::now();
        Click(dlg, ID_BTNINBYTE);
        pty.Receive(SIZE_MAX, 0);  // the requests
        const std::string shown(ReadText().mb_str(wxConvISO8859_1));
        if (ReadText() == kNoData) continue;
        ++shownClicks;
        // The first whole record names the stream offset of the first byte shown.
        const size_t first = shown.find(';');
        ASSERT_NE(std::string::npos, first) << shown;
        ASSERT_GE(shown.size(), first + 9) << shown;
        const unsigned long long seq = std::strtoull(shown.c_str() + first + 1, nullptr, 10);
        const unsigned long long offset = seq * 8 - (first + 1);
        // Records in order: each whole one follows its predecessor.
        for (size_t at = first + 1, expect = seq; at + 8 <= shown.size(); at += 8, ++expect)
            ASSERT_EQ(expect % 10000000u, std::strtoull(shown.c_str() + at, nullptr, 10)) << shown;
        if (stream.AcceptedBefore(offset, clicked)) ++stale;
    }
    EXPECT_EQ(0, stale) << "of " << shownClicks << " replies shown";
    EXPECT_GT(shownClicks, kClicks / 2);
}

TEST_F(FaultTest, HeldPortIsNotTakenAndNotTouched) {
    const struct {
        PortHolder::Kind kind;
        const char* name;
    } holders[] = {
        {PortHolder::Kind::OurLayer, "another copy of our layer holds the port"},
        {PortHolder::Kind::BareFlock, "another process holds a flock"},
        {PortHolder::Kind::Pyserial, "pyserial holds the port with its default open"},
        {PortHolder::Kind::Minicom, "minicom holds the port"},
    };
    for (const auto& holderCase : holders) {
        SCOPED_TRACE(holderCase.name);
        termios mine;
        cfmakeraw(&mine);
        cfsetospeed(&mine, B1200);
        cfsetispeed(&mine, B1200);
        ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &mine));
        PortHolder holder(holderCase.kind, "\\\\.\\COM100", pty.slavePath());
        ASSERT_TRUE(holder.holding());
        termios before;  // as the holder left them
        ASSERT_EQ(0, tcgetattr(pty.slave(), &before));
        pty.Receive(SIZE_MAX, 50);  // what the holder itself sent (minicom sends a byte)

        Connect(kCom);
        EXPECT_EQ(kCannotOpen, Status());
        EXPECT_EQ(-1, PortNum);
        termios after;
        ASSERT_EQ(0, tcgetattr(pty.slave(), &after));
        EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
        EXPECT_EQ(before.c_cflag, after.c_cflag);
        EXPECT_EQ(before.c_lflag, after.c_lflag);
        EXPECT_EQ("", pty.Receive(SIZE_MAX, 50));  // nothing was sent to the holder's device

        holder.Stop();
        // The holder of our layer set TIOCEXCL and, killed, could not undo it.
        // A device's last close would drop it; here the test's descriptor
        // keeps the pty open, so the test drops it, or only root could open
        // the port again.
        ASSERT_EQ(0, ioctl(pty.slave(), TIOCNXCL));
        Connect(kCom);  // released: now it can be had
        EXPECT_EQ(kOk, Status());
        Click(dlg, ID_BTNCONN);
        ComClose(PortNum);
        ComExit();
        ComInit();
    }
}

TEST_F(FaultTest, ThousandConnectsAndACloseLeaveNoDescriptorOpen) {
    const int before = CountOpenFds();
    for (int i = 0; i < 1000; ++i) {
        Connect(kCom);
        if (Status() != kOk) FAIL() << "connect " << i << " failed";
        Connect(kMissingCom);  // gives up the port, then fails
    }
    Connect(kCom);
    EXPECT_EQ(kOk, Status());
    EXPECT_EQ(before + 1, CountOpenFds());  // the one open port
    dlg->Close();
    Settle();
    dlg = nullptr;
    EXPECT_EQ(before, CountOpenFds());
    EXPECT_FALSE(Held(kCom));
}

}  // namespace
