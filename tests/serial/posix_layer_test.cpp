// SPDX-License-Identifier: MIT
// Our Win32 serial layer against real pseudo-terminals.
#include "ComTools.h"
#include "custom_baud.h"
#include "device_names.h"
#include "holders.h"
#include "line_settings.h"
#include "port_holder.h"
#include "pty_pair.h"
#include "tty_port.h"
#include "win32_serial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <pty.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace {

constexpr int kCom = 100;
constexpr const char* kName = "\\\\.\\COM100";
// Generous bound for "returns at once": catches a call that waits, not a slow machine.
constexpr long long kAtOnceMs = 500;

HANDLE Open(const char* name = kName, DWORD share = 0) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

DCB Dcb(DWORD baud, BYTE size, BYTE parity, BYTE stop) {
    DCB d{};
    d.DCBlength = sizeof d;
    d.BaudRate = baud;
    d.fBinary = 1;
    d.fParity = parity != NOPARITY;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.ByteSize = size;
    d.Parity = parity;
    d.StopBits = stop;
    return d;
}

COMMTIMEOUTS Timeouts(DWORD writeMul, DWORD writeConst) { return {MAXDWORD, 0, 0, writeMul, writeConst}; }

TEST(DeviceNames, FixedTableAndItsEnds) {
    struct {
        const char* name;
        serial::tty::NameResult result;
        const char* path;
    } cases[] = {
        {"\\\\.\\COM1", serial::tty::NameResult::Mapped, "/dev/ttyS0"},
        {"\\\\.\\COM32", serial::tty::NameResult::Mapped, "/dev/ttyS31"},
        {"\\\\.\\COM33", serial::tty::NameResult::Mapped, "/dev/ttyUSB0"},
        {"\\\\.\\COM64", serial::tty::NameResult::Mapped, "/dev/ttyUSB31"},
        {"\\\\.\\COM65", serial::tty::NameResult::Mapped, "/dev/ttyACM0"},
        {"\\\\.\\com96", serial::tty::NameResult::Mapped, "/dev/ttyACM31"},
        {"\\\\.\\COM97", serial::tty::NameResult::Mapped, "/dev/ttyAMA0"},
        {"\\\\.\\COM128", serial::tty::NameResult::Mapped, "/dev/ttyAMA31"},
        {"\\\\.\\COM129", serial::tty::NameResult::NoSuchPort, nullptr},
        {"\\\\.\\COM99999999999999", serial::tty::NameResult::NoSuchPort, nullptr},
        {"\\\\.\\COM0", serial::tty::NameResult::BadName, nullptr},
        {"\\\\.\\COM01", serial::tty::NameResult::BadName, nullptr},
        {"\\\\.\\COM", serial::tty::NameResult::BadName, nullptr},
        {"\\\\.\\COM1x", serial::tty::NameResult::BadName, nullptr},
        {"COM1", serial::tty::NameResult::BadName, nullptr},
        {"/dev/ttyS0", serial::tty::NameResult::BadName, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char out[64] = "";
        EXPECT_EQ(c.result, serial::tty::DevicePathFor(c.name, out, sizeof out));
        if (c.path) {
            EXPECT_STREQ(c.path, out);
        }
    }
}

TEST(DeviceNames, TestSeamPointsOnePortElsewhereAndBack) {
    char out[64];
    serial::tty::OverrideDevicePath(7, "/tmp/elsewhere");
    ASSERT_EQ(serial::tty::NameResult::Mapped, serial::tty::DevicePathFor("\\\\.\\COM7", out, sizeof out));
    EXPECT_STREQ("/tmp/elsewhere", out);
    ASSERT_EQ(serial::tty::NameResult::Mapped, serial::tty::DevicePathFor("\\\\.\\COM8", out, sizeof out));
    EXPECT_STREQ("/dev/ttyS7", out);
    serial::tty::OverrideDevicePath(7, nullptr);
    ASSERT_EQ(serial::tty::NameResult::Mapped, serial::tty::DevicePathFor("\\\\.\\COM7", out, sizeof out));
    EXPECT_STREQ("/dev/ttyS6", out);
}

class PosixLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        serial::tty::OverrideDevicePath(kCom, nullptr);
    }
    // Opens the pty as the table does: 9600 8N1, its time-outs.
    void OpenConfigured() {
        h = Open();
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DCB d = Dcb(9600, 8, NOPARITY, ONESTOPBIT);
        ASSERT_TRUE(SetCommState(h, &d));
        COMMTIMEOUTS t = Timeouts(2, 3);
        ASSERT_TRUE(SetCommTimeouts(h, &t));
    }
    DWORD InQueue() {
        COMSTAT st;
        DWORD err = 99;
        EXPECT_TRUE(ClearCommError(h, &err, &st));
        EXPECT_EQ(0u, err);
        return st.cbInQue;
    }
    // Waits until the kernel has moved `n` bytes from the far end into the input queue.
    bool WaitForInput(DWORD n) {
        const auto start = std::chrono::steady_clock::now();
        while (InQueue() < n)
            if (ElapsedMs(start) > 2000) return false;
        return true;
    }

    PtyPair pty;
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(PosixLayer, ReadsReturnAtOnceWithWhatIsQueued) {
    OpenConfigured();
    char buf[64];
    DWORD got = 77;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(0u, got);
    EXPECT_LT(ElapsedMs(start), kAtOnceMs);

    pty.Send("12\r");
    ASSERT_TRUE(WaitForInput(3));
    EXPECT_EQ(3u, InQueue());
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_LT(ElapsedMs(start), kAtOnceMs);
    ASSERT_EQ(3u, got);
    EXPECT_EQ("12\r", std::string(buf, got));  // raw: the CR is not translated
    EXPECT_EQ(0u, InQueue());

    // A read takes at most what was asked for and leaves the rest queued.
    pty.Send("abcdef");
    ASSERT_TRUE(WaitForInput(6));
    EXPECT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
    EXPECT_EQ("abcd", std::string(buf, got));
    EXPECT_EQ(2u, InQueue());
}

TEST_F(PosixLayer, PurgeDropsEverythingReceivedAndNothingLater) {
    OpenConfigured();
    // More than the line discipline holds: the rest waits in the driver's buffers.
    pty.Send(std::string(6000, 'x'));
    ASSERT_TRUE(WaitForInput(4000));
    EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_EQ(0u, InQueue());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buf[64];
    DWORD got = 77;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(0u, got) << "bytes received before the purge came through";

    pty.Send("12\r");
    ASSERT_TRUE(WaitForInput(3));
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ("12\r", std::string(buf, got));

    EXPECT_TRUE(PurgeComm(h, PURGE_RXABORT | PURGE_TXABORT));  // nothing to abort
    EXPECT_FALSE(PurgeComm(h, 0x100));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(PurgeComm(INVALID_HANDLE_VALUE, PURGE_RXCLEAR));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(PosixLayer, WritesReachTheFarEndUnchanged) {
    OpenConfigured();
    const unsigned char frame[] = {'I', 0x48, 0x41, 0x0D, 0x0A, 0xFF, 0x00};
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, frame, sizeof frame, &written, nullptr));
    EXPECT_EQ(sizeof frame, written);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame), sizeof frame), pty.Receive(sizeof frame));
    COMSTAT st;
    DWORD err;
    EXPECT_TRUE(ClearCommError(h, &err, &st));
    EXPECT_EQ(0u, st.cbOutQue);  // nothing left behind once the far end took it
}

struct LineCase {
    const char* name;
    DWORD baud;
    BYTE size, parity, stop;
    tcflag_t csize, parityFlags;
    bool cstopb;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const LineCase kLineCases[] = {
    {"8N1_9600", 9600, 8, NOPARITY, ONESTOPBIT, CS8, 0, false},
    {"7E1_1200", 1200, 7, EVENPARITY, ONESTOPBIT, CS7, PARENB, false},
    {"8O2_115200", 115200, 8, ODDPARITY, TWOSTOPBITS, CS8, PARENB | PARODD, true},
    {"8M1_19200", 19200, 8, MARKPARITY, ONESTOPBIT, CS8, PARENB | CMSPAR | PARODD, false},
    {"7S1_19200", 19200, 7, SPACEPARITY, ONESTOPBIT, CS7, PARENB | CMSPAR, false},
    {"6N1_4800", 4800, 6, NOPARITY, ONESTOPBIT, CS6, 0, false},
    {"5N15_300", 300, 5, NOPARITY, ONE5STOPBITS, CS5, 0, true},
    {"8N1_250000", 250000, 8, NOPARITY, ONESTOPBIT, CS8, 0, false},
    {"8N1_12001", 12001, 8, NOPARITY, ONESTOPBIT, CS8, 0, false},
};

void ExpectRawAndNoFlowControl(const termios& t) {
    EXPECT_EQ(tcflag_t(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(0u, t.c_cflag & CRTSCTS);
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(1, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
}

class LineSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSettings, TermiosFlagsFromTheDcb) {
    const LineCase& c = GetParam();
    termios t;
    std::memset(&t, 0xFF, sizeof t);  // every flag set: what must be off has to be cleared
    const DCB d = Dcb(c.baud, c.size, c.parity, c.stop);
    DWORD error = 0;
    ASSERT_TRUE(serial::tty::TermiosFromDcb(d, t, error));
    EXPECT_EQ(c.csize, t.c_cflag & CSIZE);
    EXPECT_EQ(c.parityFlags, t.c_cflag & (PARENB | PARODD | CMSPAR));
    EXPECT_EQ(c.cstopb, (t.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(c.parity != NOPARITY, (t.c_iflag & INPCK) != 0);
    ExpectRawAndNoFlowControl(t);
}

INSTANTIATE_TEST_SUITE_P(Dcb, LineSettings, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

class PosixLineSettings : public PosixLayer, public ::testing::WithParamInterface<LineCase> {};

// A pty keeps the speed, the stop bits and the raw mode but forces CS8 and no
// parity, so those are checked on the flags above, not here.
TEST_P(PosixLineSettings, ReachTheTty) {
    const LineCase& c = GetParam();
    h = Open();
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DCB d = Dcb(c.baud, c.size, c.parity, c.stop);
    ASSERT_TRUE(SetCommState(h, &d)) << GetLastError();

    termios t;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &t));
    serial::tty::LineSpeeds speeds;
    ASSERT_EQ(0, serial::tty::GetSpeeds(pty.slave(), &speeds));
    EXPECT_EQ(c.baud, speeds.output);
    EXPECT_EQ(c.baud, speeds.input);
    EXPECT_EQ(c.cstopb, (t.c_cflag & CSTOPB) != 0);
    ExpectRawAndNoFlowControl(t);
}

INSTANTIATE_TEST_SUITE_P(Dcb, PosixLineSettings, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// Each open sets both directions, whatever rate an earlier open left: glibc's
// speed calls change only the output's bits, and the kernel's input bits
// (CIBAUD) kept a custom rate's input speed (TCGETS2 said ospeed 9600, ispeed
// 187500 after 187500 then 9600). A pty keeps both speeds as they are set.
TEST_F(PosixLayer, EveryOpenSetsBothSpeeds) {
    struct {
        const char* name;
        std::vector<DWORD> opens;  // one open of the port each, the last one checked
        speed_t leftIn, leftOut;   // another program's plain termios settings before; B0: none
    } cases[] = {
        {"custom, then 9600", {187500, 9600}, B0, B0},
        {"custom, then another standard rate", {187500, 230400}, B0, B0},
        {"custom, then another custom", {187500, 250000}, B0, B0},
        {"two customs, then the first again", {187500, 250000, 187500}, B0, B0},
        {"standard, custom, then the same standard", {115200, 12001, 115200}, B0, B0},
        {"left at 1200 in, 9600 out by another program, then 9600", {9600}, B1200, B9600},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair fresh;  // each case from a new tty's speeds
        ASSERT_TRUE(fresh.ok());
        if (c.leftOut != B0) {
            // glibc's cfsetispeed sets the output's bits: a program that wants
            // another input speed writes the kernel's input bits (CIBAUD) itself.
            termios t;
            ASSERT_EQ(0, tcgetattr(fresh.slave(), &t));
            cfsetospeed(&t, c.leftOut);
            t.c_cflag = (t.c_cflag & ~CIBAUD) | (c.leftIn << __builtin_ctz(CIBAUD));
            ASSERT_EQ(0, tcsetattr(fresh.slave(), TCSANOW, &t));
            serial::tty::LineSpeeds left;
            ASSERT_EQ(0, serial::tty::GetSpeeds(fresh.slave(), &left));
            ASSERT_NE(left.input, left.output) << "the tty did not keep the speeds apart";
        }
        serial::tty::OverrideDevicePath(kCom, fresh.slavePath().c_str());
        for (DWORD baud : c.opens) {
            h = Open();
            ASSERT_NE(INVALID_HANDLE_VALUE, h);
            DCB d = Dcb(baud, 8, NOPARITY, ONESTOPBIT);
            EXPECT_TRUE(SetCommState(h, &d)) << baud << ": " << GetLastError();
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
        serial::tty::LineSpeeds speeds;
        ASSERT_EQ(0, serial::tty::GetSpeeds(fresh.slave(), &speeds));
        EXPECT_EQ(c.opens.back(), speeds.output);
        EXPECT_EQ(c.opens.back(), speeds.input);
        EXPECT_TRUE(speeds.inputFollowsOutput);
    }
}

// What the port is left with is no trap for the next program: one that sets
// its speed with the plain termios calls gets it in both directions.
TEST_F(PosixLayer, NextProgramAfterACustomRateGetsItsSpeedBothWays) {
    h = Open();
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DCB d = Dcb(187500, 8, NOPARITY, ONESTOPBIT);
    ASSERT_TRUE(SetCommState(h, &d)) << GetLastError();
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;

    termios t;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &t));
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &t));
    serial::tty::LineSpeeds speeds;
    ASSERT_EQ(0, serial::tty::GetSpeeds(pty.slave(), &speeds));
    EXPECT_EQ(115200u, speeds.output);
    EXPECT_EQ(115200u, speeds.input);
}

TEST_F(PosixLayer, LineSettingsThatCannotBeAppliedAreRefused) {
    h = Open();
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    struct {
        const char* name;
        DCB dcb;
        DWORD error;
    } cases[] = {
        {"1.5 stop bits with 8 data bits", Dcb(9600, 8, NOPARITY, ONE5STOPBITS), ERROR_INVALID_PARAMETER},
        {"1.5 stop bits with 7 data bits", Dcb(9600, 7, NOPARITY, ONE5STOPBITS), ERROR_INVALID_PARAMETER},
        {"2 stop bits with 5 data bits", Dcb(9600, 5, NOPARITY, TWOSTOPBITS), ERROR_INVALID_PARAMETER},
        {"4 data bits", Dcb(9600, 4, NOPARITY, ONESTOPBIT), ERROR_INVALID_PARAMETER},
        {"parity 5", Dcb(9600, 8, 5, ONESTOPBIT), ERROR_INVALID_PARAMETER},
        {"baud 0", Dcb(0, 8, NOPARITY, ONESTOPBIT), ERROR_INVALID_PARAMETER},
    };
    termios before;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &before));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(SetCommState(h, &c.dcb));
        EXPECT_EQ(c.error, GetLastError());
    }
    DCB flow = Dcb(9600, 8, NOPARITY, ONESTOPBIT);
    flow.fOutxCtsFlow = 1;
    EXPECT_FALSE(SetCommState(h, &flow));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    termios after;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &after));
    EXPECT_EQ(before.c_cflag, after.c_cflag);  // a refused record changes nothing

    COMMTIMEOUTS waiting{0, 0, 100, 0, 0};  // a read that would wait is not offered
    EXPECT_FALSE(SetCommTimeouts(h, &waiting));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
}

// A record the driver did not take changes nothing: the line as it was before
// the call, to the last flag and both speeds, as a failed SetCommState leaves
// the previous state on Windows. The pty is judged as a line here: it turns
// every frame into 8N1 as a driver that cannot make parity does, and keeps the
// rest (INPCK among it), which the next open would start from.
TEST_F(PosixLayer, ARecordTheDriverDidNotTakeLeavesTheLineAsItWas) {
    struct {
        const char* name;
        DCB first;    // taken
        DCB refused;  // a frame the pty cannot make
    } cases[] = {
        {"8N1 at 9600, then 8O1", Dcb(9600, 8, NOPARITY, ONESTOPBIT), Dcb(9600, 8, ODDPARITY, ONESTOPBIT)},
        {"8N2 at 115200, then 7E1 at 19200", Dcb(115200, 8, NOPARITY, TWOSTOPBITS), Dcb(19200, 7, EVENPARITY, ONESTOPBIT)},
        {"a custom 187500, then 8E1 at another custom", Dcb(187500, 8, NOPARITY, ONESTOPBIT),
         Dcb(250000, 8, EVENPARITY, ONESTOPBIT)},
        {"a custom 187500, then 8O1 at 9600", Dcb(187500, 8, NOPARITY, ONESTOPBIT), Dcb(9600, 8, ODDPARITY, ONESTOPBIT)},
    };
    serial::tty::JudgePtyFrameForTests(true);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        h = Open();
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        ASSERT_TRUE(SetCommState(h, &c.first)) << GetLastError();
        termios before, after;
        serial::tty::LineSpeeds speedsBefore, speedsAfter;
        ASSERT_EQ(0, tcgetattr(pty.slave(), &before));
        ASSERT_EQ(0, serial::tty::GetSpeeds(pty.slave(), &speedsBefore));
        EXPECT_FALSE(SetCommState(h, &c.refused));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        ASSERT_EQ(0, tcgetattr(pty.slave(), &after));
        ASSERT_EQ(0, serial::tty::GetSpeeds(pty.slave(), &speedsAfter));
        EXPECT_EQ(before.c_iflag, after.c_iflag) << "INPCK is " << ((after.c_iflag & INPCK) ? "on" : "off");
        EXPECT_EQ(before.c_oflag, after.c_oflag);
        EXPECT_EQ(before.c_cflag, after.c_cflag);
        EXPECT_EQ(before.c_lflag, after.c_lflag);
        EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
        EXPECT_EQ(speedsBefore.output, speedsAfter.output);
        EXPECT_EQ(speedsBefore.input, speedsAfter.input);
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    serial::tty::JudgePtyFrameForTests(false);
}

TEST_F(PosixLayer, WriteToAReceiverThatDoesNotReadEndsWithinItsTimeout) {
    OpenConfigured();
    COMMTIMEOUTS t = Timeouts(0, 150);
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    std::vector<unsigned char> big(1 << 20, 'x');
    DWORD written = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
    const long long took = ElapsedMs(start);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_GE(took, 140);
    EXPECT_LT(took, 150 + kAtOnceMs);

    // Full buffer: the next write times out with nothing written, still reporting success.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(WriteFile(h, big.data(), 4, &written, nullptr));
    EXPECT_EQ(0u, written);
    EXPECT_LT(ElapsedMs(again), 150 + kAtOnceMs);
}

TEST_F(PosixLayer, HeldPortIsRefusedUntilReleased) {
    OpenConfigured();
    const int fds = CountOpenFds();
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open());
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(fds, CountOpenFds());  // the failed open closed what it opened

    // Share mode non-zero asks for no exclusivity, so the layer does not
    // block it; the first open's TIOCEXCL still does, in the kernel, for every
    // process but root's.
    HANDLE shared = Open(kName, GENERIC_READ | GENERIC_WRITE);
    if (geteuid() == 0) {
        EXPECT_NE(INVALID_HANDLE_VALUE, shared);
    } else {
        EXPECT_EQ(INVALID_HANDLE_VALUE, shared);
        EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    }
    if (shared != INVALID_HANDLE_VALUE) CloseHandle(shared);

    ASSERT_TRUE(CloseHandle(h));
    h = Open();
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
}

// A far end in a process of its own, as socat is: it holds the pty's master
// and keeps the slave open too; on request children of it hold the slave as
// well, as the program socat runs does.
class FarEndProcess {
public:
    explicit FarEndProcess(int children) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);  // a group of its own, so its child goes with it
            close(ready[0]);
            int master, slave;
            char name[128];
            if (openpty(&master, &slave, name, nullptr, nullptr) != 0) _exit(2);
            for (int i = 0; i < children; ++i)
                if (fork() == 0) {
                    pause();  // inherits both descriptors
                    _exit(0);
                }
            if (write(ready[1], name, sizeof name) != static_cast<ssize_t>(sizeof name)) _exit(2);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char name[128] = {};
        if (read(ready[0], name, sizeof name) == static_cast<ssize_t>(sizeof name)) path_ = name;
        close(ready[0]);
    }
    ~FarEndProcess() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);  // its child too
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& path() const { return path_; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// The line settings of the tty at path, as a plain opener of it reads them.
bool LineSettingsOf(const std::string& path, termios& settings) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool read = tcgetattr(fd, &settings) == 0;
    close(fd);
    return read;
}

TEST_F(PosixLayer, AnyOtherProcessHoldingThePortRefusesAnExclusiveOpen) {
    for (bool withChild : {false, true}) {
        SCOPED_TRACE(withChild ? "far end with a child holding the slave" : "far end alone");
        FarEndProcess far(withChild ? 1 : 0);
        ASSERT_FALSE(far.path().empty());
        serial::tty::OverrideDevicePath(kCom, far.path().c_str());
        // The far end and its children are the line's other end, not a holder.
        // The children got the descriptors in their fork, before "ready".
        h = Open();
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        ASSERT_TRUE(CloseHandle(h));
        h = INVALID_HANDLE_VALUE;

        termios before{}, after{};
        ASSERT_TRUE(LineSettingsOf(far.path(), before));
        {
            PortHolder other(PortHolder::Kind::PlainOpen, kName, far.path());
            ASSERT_TRUE(other.holding());
            const int fds = CountOpenFds();
            EXPECT_EQ(INVALID_HANDLE_VALUE, Open());
            EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
            EXPECT_EQ(fds, CountOpenFds());
            // A shared open asks for no exclusivity and is let through.
            HANDLE shared = Open(kName, GENERIC_READ | GENERIC_WRITE);
            EXPECT_NE(INVALID_HANDLE_VALUE, shared);
            CloseHandle(shared);
        }
        ASSERT_TRUE(LineSettingsOf(far.path(), after));
        EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before)) << "the refused open changed the line";

        h = Open();  // the holder is gone
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
    }
}

TEST(PosixHolders, MoreHoldersThanFollowedCountAsAnUnnamedHolder) {
    // All of them the far end, but too many to follow: held, to be safe, and
    // no PID is made up for the one who holds it.
    FarEndProcess far(80);
    ASSERT_FALSE(far.path().empty());
    struct stat st;
    ASSERT_EQ(0, stat(far.path().c_str(), &st));
    for (int i = 0; i < 200 && serial::tty::OtherHolders(st, nullptr, 0) == 0; ++i) usleep(10000);
    pid_t pids[4] = {-7, -7, -7, -7};
    EXPECT_EQ(1, serial::tty::OtherHolders(st, pids, 4));
    EXPECT_EQ(0, pids[0]);
    EXPECT_TRUE(serial::tty::HeldByAnotherProcess(st));
}

TEST_F(PosixLayer, OpenFailuresAndTheirCodes) {
    char file[] = "/tmp/tolvo-notatty-XXXXXX";
    const int ffd = mkstemp(file);
    ASSERT_GE(ffd, 0);
    close(ffd);
    // A node with no device behind it, like a /dev/ttyS* without a UART: a
    // pty whose slave is still locked refuses its open with EIO.
    const int locked = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(0, grantpt(locked));
    const std::string lockedPath = ptsname(locked);
    ASSERT_EQ(-1, open(lockedPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_EQ(EIO, errno);
    // What is no character device is not even opened: a block device would
    // be opened for writing, a FIFO's open wakes a writer that waits for it.
    const std::string fifo = std::string(file) + ".fifo", block = std::string(file) + ".block";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const bool haveBlock = mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;  // loop0; root only
    struct {
        const char* name;
        const char* path;  // nullptr: keep the table's node
        const char* win32;
        DWORD error;
    } cases[] = {
        {"missing node", "/tmp/tolvo-no-such-node", kName, ERROR_FILE_NOT_FOUND},
        {"COM number beyond the table", nullptr, "\\\\.\\COM129", ERROR_FILE_NOT_FOUND},
        {"not a COM name", nullptr, "/dev/ttyS0", ERROR_INVALID_NAME},
        {"not a tty", file, kName, ERROR_NOT_SUPPORTED},
        {"a FIFO", fifo.c_str(), kName, ERROR_NOT_SUPPORTED},
        {"a block device", haveBlock ? block.c_str() : nullptr, kName, ERROR_NOT_SUPPORTED},
        {"a node with no device behind it", lockedPath.c_str(), kName, ERROR_FILE_NOT_FOUND},
    };
    const int fds = CountOpenFds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.path && c.win32 == kName) continue;  // not made here
        if (c.path) serial::tty::OverrideDevicePath(kCom, c.path);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        const bool watched = c.path && inotify_add_watch(watch, c.path, IN_OPEN) >= 0;
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, Open(c.win32));
        EXPECT_EQ(c.error, GetLastError());
        alignas(inotify_event) char events[1024];
        EXPECT_FALSE(watched && read(watch, events, sizeof events) > 0) << "the node was opened";
        close(watch);
        EXPECT_EQ(fds, CountOpenFds());
    }
    unlink(file);
    unlink(fifo.c_str());
    unlink(block.c_str());
    close(locked);
}

// Windows' read that waits for its first byte (MAXDWORD, MAXDWORD, constant):
// what is queued at once, nothing after the constant, and a far end that
// goes away during the wait ends it at once, failed.
TEST_F(PosixLayer, ReadThatWaitsForItsFirstByte) {
    OpenConfigured();
    COMMTIMEOUTS quiet{MAXDWORD, MAXDWORD, 50, 2, 3};
    ASSERT_TRUE(SetCommTimeouts(h, &quiet));
    char buf[64];
    DWORD got = 77;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(0u, got);
    EXPECT_GE(ElapsedMs(start), 50);

    COMMTIMEOUTS waiting{MAXDWORD, MAXDWORD, 60000, 2, 3};
    ASSERT_TRUE(SetCommTimeouts(h, &waiting));
    pty.Send("05\r");
    ASSERT_TRUE(WaitForInput(3));
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_LT(ElapsedMs(start), kAtOnceMs);
    EXPECT_EQ("05\r", std::string(buf, got));

    // Closed while the read waits, or just before: either way not the 60 s.
    std::thread gone([this] { pty.CloseMaster(); });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    gone.join();
    EXPECT_EQ(0u, got);
    EXPECT_LT(ElapsedMs(start), 30000);

    for (const COMMTIMEOUTS& refused : {COMMTIMEOUTS{MAXDWORD, MAXDWORD, 0, 0, 0},
                                        COMMTIMEOUTS{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0},
                                        COMMTIMEOUTS{MAXDWORD, 5, 100, 0, 0}}) {
        COMMTIMEOUTS t = refused;
        EXPECT_FALSE(SetCommTimeouts(h, &t));
        EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    }
}

TEST_F(PosixLayer, VanishedFarEndFailsFastAndStillCloses) {
    OpenConfigured();
    pty.Send("late");
    pty.CloseMaster();
    const int fds = CountOpenFds();

    const auto start = std::chrono::steady_clock::now();
    char buf[16];
    DWORD n = 99;
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(0u, n);
    // Let go at the first call that saw it: a USB adapter whose descriptor we
    // kept would come back under another name when plugged in again.
    EXPECT_EQ(fds - 1, CountOpenFds());
    EXPECT_FALSE(WriteFile(h, "I\r", 2, &n, nullptr));
    EXPECT_EQ(0u, n);
    COMSTAT st;
    DWORD err;
    EXPECT_FALSE(ClearCommError(h, &err, &st));
    DCB d = Dcb(9600, 8, NOPARITY, ONESTOPBIT);
    EXPECT_FALSE(SetCommState(h, &d));
    EXPECT_LT(ElapsedMs(start), kAtOnceMs);

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(fds - 1, CountOpenFds());
    EXPECT_FALSE(CloseHandle(h));  // a released handle is no longer valid
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    h = INVALID_HANDLE_VALUE;
}

TEST(PosixHandles, ForeignOrStaleHandlesAreRejected) {
    int local = 0;
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, static_cast<HANDLE>(&local)}) {
        DWORD n = 5;
        char buf[4];
        EXPECT_FALSE(ReadFile(bad, buf, sizeof buf, &n, nullptr));
        EXPECT_EQ(0u, n);
        EXPECT_FALSE(WriteFile(bad, buf, sizeof buf, &n, nullptr));
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    }
}

// Every kind's handles are in one table: an address near an open handle's,
// inside that table, is no handle, and the open one still works after each.
TEST_F(PosixLayer, AddressesNextToAnOpenHandleAreRejected) {
    OpenConfigured();
    char* const at = static_cast<char*>(h);
    const struct {
        const char* what;
        HANDLE bad;
    } cases[] = {
        {"one byte in", at + 1},
        {"the next slot, not open", at + sizeof(void*)},
        {"half a slot before", at - sizeof(void*) / 2},
    };
    for (const auto& c : cases) {
        DWORD n = 5;
        char buf[4];
        EXPECT_FALSE(ReadFile(c.bad, buf, sizeof buf, &n, nullptr)) << c.what;
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError()) << c.what;
        EXPECT_EQ(0u, n) << c.what;
        EXPECT_FALSE(CloseHandle(c.bad)) << c.what;
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError()) << c.what;
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, "k", 1, &written, nullptr)) << c.what;
        EXPECT_EQ(1u, written) << c.what;
    }
    EXPECT_EQ("kkk", pty.Receive(3));
}

// The port table on the real layer: what the dialog's calls put on the line.
TEST_F(PosixLayer, PortTableOnARealTty) {
    const unsigned int index = kCom - 1;
    ASSERT_EQ(1, ComOpen(index, 9600, 0, 0, 1));
    EXPECT_EQ(0, ComOpen(index, 9600, 0, 0, 1));
    const unsigned char frame[] = {'O', 'J', 'E', '\r'};
    EXPECT_EQ(4, ComWrite(index, frame, 4));
    EXPECT_EQ("OJE\r", pty.Receive(4));
    EXPECT_EQ(-1, ComRead(index));
    pty.Send("\xff");
    const auto start = std::chrono::steady_clock::now();
    while (ComGetReadCount(index) < 1 && ElapsedMs(start) < 2000) {
    }
    EXPECT_EQ(255, ComRead(index));

    EXPECT_EQ(1, ComClose(index));
    // Released: our own exclusive open now succeeds.
    h = Open();
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
}

}  // namespace
