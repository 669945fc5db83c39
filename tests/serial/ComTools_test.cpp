// SPDX-License-Identifier: MIT
// The port table against a recording stand-in of the platform calls.
#include "ComTools.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

using fake::P;
using Names = std::vector<std::string>;

namespace {

class ComToolsTest : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    static void Clean() {
        ComExit();
        ComInit();
        fake::Reset();
    }
    // Opens a port the way the dialog does and forgets the calls it took.
    static HANDLE OpenPort(unsigned int nr) {
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the handle.
        EXPECT_EQ(1, ComOpen(nr, 9600, 0, 0, 1));
        // The first call of an open is CreateFileA, whose record carries the new handle. The
        // result is null if the open made no call at all.
        HANDLE h = P().calls.empty() ? nullptr : P().calls.front().handle;
        P().calls.clear();
        return h;
    }
};

// One row of the settings table: the four codes passed to ComOpen, then the values they must
// produce in the DCB and in the write time-outs.
struct LineCase {
    int baud, parity, stop, data;
    BYTE wantParity;
    bool wantFParity;
    BYTE wantStop;
    BYTE wantSize;
    DWORD wantWriteMul, wantWriteConst;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of LineCase. It makes
// a failing row readable by showing the input codes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.baud << " baud, parity " << c.parity << ", stop " << c.stop << ", data " << c.data;
}

// Joins the fixture with the parameter interface, so every row runs as its own test with a clean
// table.
class ComOpenLineSettings : public ComToolsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ComOpenLineSettings, BuildsTheRecordsFromTheCodes) {
    const LineCase& c = GetParam();
    // Fatal, since the records read below are filled in only by an open that got through its
    // steps.
    ASSERT_EQ(1, ComOpen(2, c.baud, c.parity, c.stop, c.data));
    EXPECT_EQ(Names({"CreateFileA", "SetCommState", "SetCommTimeouts"}), P().Names());

    const DCB& d = P().dcb;
    // The platform requires the structure's own size here, 28 bytes.
    EXPECT_EQ(28u, d.DCBlength);
    EXPECT_EQ(static_cast<DWORD>(c.baud), d.BaudRate);
    EXPECT_EQ(c.wantParity, d.Parity);
    // The flag must be on for every parity but none; the Parity field by itself does not turn
    // checking on.
    EXPECT_EQ(c.wantFParity ? 1u : 0u, d.fParity);
    EXPECT_EQ(c.wantStop, d.StopBits);
    EXPECT_EQ(c.wantSize, d.ByteSize);
    // Everything else is fixed: binary, DTR and RTS on, no flow control, no special characters.
    EXPECT_EQ(1u, d.fBinary);
    EXPECT_EQ(DTR_CONTROL_ENABLE, d.fDtrControl);
    EXPECT_EQ(RTS_CONTROL_ENABLE, d.fRtsControl);
    // These fields hold no negative values, so the sum is zero only if each one is.
    EXPECT_EQ(0u, d.fOutxCtsFlow + d.fOutxDsrFlow + d.fDsrSensitivity + d.fTXContinueOnXoff + d.fOutX + d.fInX +
                      d.fErrorChar + d.fNull + d.fAbortOnError + d.fDummy2);
    EXPECT_EQ(0, d.XonLim + d.XoffLim + d.XonChar + d.XoffChar + d.ErrorChar + d.EofChar + d.EvtChar + d.wReserved +
                     d.wReserved1);

    const COMMTIMEOUTS& t = P().timeouts;
    // MAXDWORD here with both read totals at zero makes ReadFile return at once with whatever has
    // arrived, possibly nothing. The single-byte read relies on this to report an empty queue
    // without waiting.
    EXPECT_EQ(MAXDWORD, t.ReadIntervalTimeout);
    EXPECT_EQ(0u, t.ReadTotalTimeoutMultiplier);
    EXPECT_EQ(0u, t.ReadTotalTimeoutConstant);
    // The platform allows multiplier times bytes plus constant, in milliseconds. At 9600 baud a
    // 4-byte frame gets 4 * 2 + 3 = 11 ms, at 300 baud 4 * 41 + 42 = 206 ms.
    EXPECT_EQ(c.wantWriteMul, t.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(c.wantWriteConst, t.WriteTotalTimeoutConstant);
}

// Rows vary one code at a time against 9600 baud with codes 0, 0, 1. Stop code -1 has both low
// bits set and so acts like 3. The rates 12000 and 12001 sit on either side of the point where the
// integer division drops from 1 to 0.
INSTANTIATE_TEST_SUITE_P(
    Codes, ComOpenLineSettings,
    ::testing::Values(
        // the dialog's own settings: 9600 8N1
        LineCase{9600, 0, 0, 1, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        // parity codes differ from the platform's values
        LineCase{9600, 1, 0, 1, EVENPARITY, true, ONESTOPBIT, 8, 2, 3},
        LineCase{9600, 2, 0, 1, ODDPARITY, true, ONESTOPBIT, 8, 2, 3},
        LineCase{9600, 3, 0, 1, SPACEPARITY, true, ONESTOPBIT, 8, 2, 3},
        LineCase{9600, 4, 0, 1, MARKPARITY, true, ONESTOPBIT, 8, 2, 3},
        // stop-bit codes by their low two bits
        LineCase{9600, 0, 1, 1, NOPARITY, false, ONE5STOPBITS, 8, 2, 3},
        LineCase{9600, 0, 2, 1, NOPARITY, false, TWOSTOPBITS, 8, 2, 3},
        LineCase{9600, 0, 3, 1, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        LineCase{9600, 0, 4, 1, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        LineCase{9600, 0, 5, 1, NOPARITY, false, ONE5STOPBITS, 8, 2, 3},
        LineCase{9600, 0, -1, 1, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        // data-bit codes: 0 and 7 give 7 bits, all else 8
        LineCase{9600, 0, 0, 0, NOPARITY, false, ONESTOPBIT, 7, 2, 3},
        LineCase{9600, 0, 0, 7, NOPARITY, false, ONESTOPBIT, 7, 2, 3},
        LineCase{9600, 0, 0, 5, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        LineCase{9600, 0, 0, 6, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        LineCase{9600, 0, 0, 8, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        // write time-out: q = 12000 / baud, q + 1 per byte plus q + 2
        LineCase{300, 0, 0, 1, NOPARITY, false, ONESTOPBIT, 8, 41, 42},
        LineCase{1200, 0, 0, 1, NOPARITY, false, ONESTOPBIT, 8, 11, 12},
        LineCase{12000, 0, 0, 1, NOPARITY, false, ONESTOPBIT, 8, 2, 3},
        LineCase{12001, 0, 0, 1, NOPARITY, false, ONESTOPBIT, 8, 1, 2},
        LineCase{19200, 0, 0, 1, NOPARITY, false, ONESTOPBIT, 8, 1, 2},
        LineCase{115200, 0, 0, 1, NOPARITY, false, ONESTOPBIT, 8, 1, 2}));

// Index 0, 9 and 127 cover the first port, the first two-digit name and the last entry of the
// table.
TEST_F(ComToolsTest, OpenAsksForTheExistingDeviceExclusively) {
    struct {
        unsigned int index;
        const char* path;
    } cases[] = {{0, "\\\\.\\COM1"}, {9, "\\\\.\\COM10"}, {127, "\\\\.\\COM128"}};
    for (const auto& c : cases) {
        // Drops the previous round's records, so front() is the open of this round. The port was
        // already closed by ComExit at the end of the loop.
        fake::Reset();
        ASSERT_EQ(1, ComOpen(c.index, 9600, 0, 0, 1));
        EXPECT_EQ(c.path, P().calls.front().path);
        EXPECT_EQ(GENERIC_READ | GENERIC_WRITE, P().access);
        // Share mode 0 means that nobody else can open the device while the table holds it.
        EXPECT_EQ(0u, P().share);
        EXPECT_EQ(OPEN_EXISTING, P().disposition);
        EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, P().flags);
        ComExit();
    }
}

TEST_F(ComToolsTest, OpenCloseLifecycle) {
    HANDLE h = OpenPort(4);
    ASSERT_NE(nullptr, h);

    // A second open leaves the port, its handle and its settings alone.
    EXPECT_EQ(0, ComOpen(4, 19200, 1, 2, 0));
    EXPECT_TRUE(P().calls.empty());

    EXPECT_EQ(1, ComClose(4));
    ASSERT_EQ(1u, P().calls.size());
    EXPECT_EQ("CloseHandle", P().calls[0].fn);
    EXPECT_EQ(h, P().calls[0].handle);
    EXPECT_TRUE(P().open.empty());

    P().calls.clear();
    // The second close must not reach the platform, where the old handle value might by then
    // belong to something else.
    EXPECT_EQ(0, ComClose(4));
    EXPECT_TRUE(P().calls.empty());

    // Closed ports can be opened again.
    EXPECT_EQ(1, ComOpen(4, 9600, 0, 0, 1));
}

TEST_F(ComToolsTest, ExitClosesEveryOpenPortAndKeepsPortNum) {
    // An empty table is not an error: the result is still 1.
    EXPECT_EQ(1, ComExit());
    EXPECT_TRUE(P().calls.empty());

    // Both ends of the table and one entry between them, so a loop that stops short would leave a
    // handle open.
    OpenPort(0);
    OpenPort(77);
    OpenPort(127);
    PortNum = 77;
    EXPECT_EQ(1, ComExit());
    EXPECT_EQ(Names({"CloseHandle", "CloseHandle", "CloseHandle"}), P().Names());
    EXPECT_TRUE(P().open.empty());
    EXPECT_EQ(77, PortNum);
    P().calls.clear();
    // Shows that the entry itself was cleared: a stale one would lead to a ClearCommError call on
    // a closed handle.
    EXPECT_EQ(0, ComGetReadCount(77));
    EXPECT_TRUE(P().calls.empty());
}

TEST_F(ComToolsTest, InitResetsPortNumOnly) {
    HANDLE h = OpenPort(3);
    PortNum = 3;
    EXPECT_EQ(1, ComInit());
    EXPECT_EQ(-1, PortNum);
    EXPECT_TRUE(P().calls.empty());
    // A count other than 0 is needed here, because 0 is also what a closed port returns.
    P().inQue = 7;
    EXPECT_EQ(7, ComGetReadCount(3));  // still open, same handle
    EXPECT_EQ(h, P().calls.back().handle);
}

// Each row breaks one step of the open and lists the calls that may still happen. Once a handle
// exists, the list must end in CloseHandle.
TEST_F(ComToolsTest, FailedOpenStepsReleaseTheNewHandle) {
    struct {
        const char* name;
        std::function<void()> arrange;
        Names calls;
    } cases[] = {
        {"device missing", [] { P().openError["\\\\.\\COM6"] = ERROR_FILE_NOT_FOUND; }, {"CreateFileA"}},
        {"line settings refused", [] { P().failCommState = true; }, {"CreateFileA", "SetCommState", "CloseHandle"}},
        {"time-outs refused",
         [] { P().failTimeouts = true; },
         {"CreateFileA", "SetCommState", "SetCommTimeouts", "CloseHandle"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        // Has to follow the reset, which would otherwise wipe the failure just arranged.
        c.arrange();
        EXPECT_EQ(0, ComOpen(5, 9600, 0, 0, 1));
        EXPECT_EQ(c.calls, P().Names());
        EXPECT_TRUE(P().open.empty());
        // With CreateFileA alone there was no handle and so nothing to release.
        if (c.calls.size() > 1) {
            EXPECT_EQ(P().calls.front().handle, P().calls.back().handle);
        }
        // The port stayed closed: a later open can succeed.
        fake::Reset();
        // Would return 0 if the failed attempt had left the entry marked as open.
        EXPECT_EQ(1, ComOpen(5, 9600, 0, 0, 1));
        // Frees index 5 for the next row, which opens the same port.
        ComExit();
    }
}

// Each row has exactly one bad argument, so no other check can hide a missing one. Refusing before
// CreateFileA also means there is no handle to give back.
TEST_F(ComToolsTest, OpenRejectsBadArgumentsWithoutAnyCall) {
    struct {
        unsigned int index;
        int baud, parity;
    } cases[] = {{128, 9600, 0}, {static_cast<unsigned int>(-1), 9600, 0}, {0, 0, 0},
                 {0, -9600, 0},  {0, 9600, -1},                            {0, 9600, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.index << " " << c.baud << " " << c.parity);
        EXPECT_EQ(0, ComOpen(c.index, c.baud, c.parity, 0, 1));
        EXPECT_TRUE(P().calls.empty());
    }
}

TEST_F(ComToolsTest, ClosedOrOutOfRangePortsFailWithoutAnyCall) {
    OpenPort(0);  // an open neighbour must not make the others usable
    unsigned char buf[8] = {};
    struct {
        const char* name;
        std::function<int(unsigned int)> op;
        // The value that signals failure differs: the single-byte read uses -1, since 0 is a byte
        // it can receive, and the others use 0.
        int failure;
    } ops[] = {
        {"ComClose", [](unsigned int n) { return ComClose(n); }, 0},
        {"ComRead(byte)", [](unsigned int n) { return ComRead(n); }, -1},
        {"ComRead(buffer)", [&](unsigned int n) { return ComRead(n, buf, sizeof buf); }, 0},
        {"ComWrite(byte)", [](unsigned int n) { return ComWrite(n, 'A'); }, 0},
        {"ComWrite(buffer)", [&](unsigned int n) { return ComWrite(n, buf, sizeof buf); }, 0},
        {"ComGetReadCount", [](unsigned int n) { return ComGetReadCount(n); }, 0},
        {"ComGetWriteCount", [](unsigned int n) { return ComGetWriteCount(n); }, 0},
        {"ComPurgeRead", [](unsigned int n) { return ComPurgeRead(n); }, 0},
    };
    P().inQue = P().outQue = 5;
    P().input = {1, 2, 3};
    // Indexes 1 and 127 are inside the table but closed; the other three lie outside it.
    for (unsigned int index : {1u, 127u, 128u, static_cast<unsigned int>(-1), static_cast<unsigned int>(INT_MAX)}) {
        for (const auto& op : ops) {
            SCOPED_TRACE(::testing::Message() << op.name << " on " << index);
            EXPECT_EQ(op.failure, op.op(index));
            EXPECT_TRUE(P().calls.empty());
        }
    }
}

// The platform takes unsigned counts, where -1 would become 4294967295, so a negative count has to
// be stopped before the call.
TEST_F(ComToolsTest, NegativeByteCountsMakeNoCall) {
    OpenPort(2);
    unsigned char buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(0, ComRead(2, buf, -1));
    EXPECT_EQ(0, ComWrite(2, buf, -4));
    EXPECT_TRUE(P().calls.empty());
}

TEST_F(ComToolsTest, SingleByteReadAndWrite) {
    HANDLE h = OpenPort(1);
    EXPECT_EQ(-1, ComRead(1));  // nothing received
    // These two bytes are the ones easily confused with other results: 0xFF must come back as 255
    // and not as -1, and 0x00 as 0 and not as nothing received.
    P().input = {0xFF, 0x00};
    EXPECT_EQ(255, ComRead(1));
    EXPECT_EQ(0, ComRead(1));
    P().failRead = true;
    // A byte is waiting, so the -1 below comes from the failed call and not from an empty queue.
    P().input = {0x41};
    EXPECT_EQ(-1, ComRead(1));
    // Covers the four reads above, the empty and the failed one included: each asks for one byte
    // on the port's handle.
    for (const fake::Call& c : P().calls) {
        EXPECT_EQ("ReadFile", c.fn);
        EXPECT_EQ(1u, c.count);
        EXPECT_EQ(h, c.handle);
    }

    // Only the low eight bits are sent, so 0x141 goes out as 0x41.
    EXPECT_EQ(1, ComWrite(1, 0x141));
    EXPECT_EQ(std::vector<unsigned char>{0x41}, P().written);
    P().writeLimit = 0;  // timed out
    EXPECT_EQ(0, ComWrite(1, 'B'));
}

TEST_F(ComToolsTest, BufferReadAndWriteReportTheCountsOfTheCall) {
    OpenPort(1);
    unsigned char buf[8];
    // A known filler makes stray writes visible, both after an empty read and behind the last byte
    // received.
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(0, ComRead(1, buf, sizeof buf));
    for (unsigned char b : buf) EXPECT_EQ(0xAA, b);  // untouched, no terminator added

    P().input = {'1', '2', '\r'};
    EXPECT_EQ(3, ComRead(1, buf, sizeof buf));
    EXPECT_EQ(0, std::memcmp(buf, "12\r", 3));
    EXPECT_EQ(0xAA, buf[3]);

    P().input = {1, 2, 3, 4, 5};
    // The buffer size limits the read: two of the five bytes are taken and three stay queued for
    // the next call.
    EXPECT_EQ(2, ComRead(1, buf, 2));
    EXPECT_EQ(3u, P().input.size());

    const unsigned char frame[4] = {'O', '@', '@', '\r'};
    EXPECT_EQ(4, ComWrite(1, frame, 4));
    P().writeLimit = 1;  // a write that timed out after one byte
    EXPECT_EQ(1, ComWrite(1, frame, 4));
    EXPECT_EQ((std::vector<unsigned char>{'O', '@', '@', '\r', 'O'}), P().written);
    EXPECT_EQ(0, ComWrite(1, frame, 0));
}

// The two counts differ, so reading the wrong field of the status record would show. Each query
// makes its own platform call.
TEST_F(ComToolsTest, QueueCountsComeFromClearCommError) {
    OpenPort(8);
    P().inQue = 12;
    P().outQue = 3;
    EXPECT_EQ(12, ComGetReadCount(8));
    EXPECT_EQ(3, ComGetWriteCount(8));
    EXPECT_EQ(Names({"ClearCommError", "ClearCommError"}), P().Names());
    // The queue values stay at 12 and 3, so the zeros below come from the failure.
    P().failClearCommError = true;
    EXPECT_EQ(0, ComGetReadCount(8));
    EXPECT_EQ(0, ComGetWriteCount(8));
}

TEST_F(ComToolsTest, PurgeReadClearsTheInputQueueOnly) {
    HANDLE h = OpenPort(4);
    P().input = {1, 2, 3};
    // Set so that the zero count after the purge shows a change.
    P().inQue = 3;
    EXPECT_EQ(1, ComPurgeRead(4));
    ASSERT_EQ(1u, P().calls.size());
    EXPECT_EQ("PurgeComm", P().calls[0].fn);
    EXPECT_EQ(h, P().calls[0].handle);
    EXPECT_EQ(PURGE_RXCLEAR, P().calls[0].count);  // pending output is not dropped
    EXPECT_EQ(0, ComGetReadCount(4));
    P().failPurge = true;
    EXPECT_EQ(0, ComPurgeRead(4));
    P().inQue = 2;
    EXPECT_EQ(2, ComGetReadCount(4));  // a failed purge leaves the port open
}

// Index 3 is COM4. The scan goes: COM1 opens, 1; COM2 does not exist, 0; COM3 is denied, 2; COM4
// is held, 1; COM5 fails otherwise, 2. Four nonzero codes raise the count from 10 to 14.
TEST_F(ComToolsTest, DetectPortsCodesAndCount) {
    OpenPort(3);  // held here: reported without being opened again
    P().openError["\\\\.\\COM2"] = ERROR_FILE_NOT_FOUND;
    P().openError["\\\\.\\COM3"] = ERROR_ACCESS_DENIED;
    P().openError["\\\\.\\COM5"] = ERROR_GEN_FAILURE;
    int count = 10;
    // One element more than the ports asked for; its -7 must survive the scan.
    int codes[6] = {-7, -7, -7, -7, -7, -7};
    ComDetectPorts(count, codes, 5);
    EXPECT_EQ((std::vector<int>{1, 0, 2, 1, 2, -7}), std::vector<int>(codes, codes + 6));
    EXPECT_EQ(14, count);
    // COM1 alone needs a close. The held COM4 makes no call, so the last CreateFileA is for COM5.
    EXPECT_EQ(Names({"CreateFileA", "CloseHandle", "CreateFileA", "CreateFileA", "CreateFileA"}), P().Names());
    EXPECT_EQ("\\\\.\\COM5", P().calls.back().path);
    EXPECT_EQ(1u, P().open.size());  // only the port held by the table

    // Counting goes on from where it stands; nothing happens for 0 ports.
    P().calls.clear();
    ComDetectPorts(count, codes, 0);
    ComDetectPorts(count, codes, -3);
    EXPECT_TRUE(P().calls.empty());
    EXPECT_EQ(14, count);
    ComDetectPorts(count, codes, 1);
    EXPECT_EQ(15, count);
}

// The table ends at index 127, yet the scan goes on to COM131. One of 131 ports is missing, which
// leaves a count of 130.
TEST_F(ComToolsTest, DetectPortsProbesBeyondTheTable) {
    std::vector<int> codes(131, -1);
    P().openError["\\\\.\\COM130"] = ERROR_FILE_NOT_FOUND;
    int count = 0;
    ComDetectPorts(count, codes.data(), 131);
    EXPECT_EQ(130, count);
    EXPECT_EQ(1, codes[128]);
    EXPECT_EQ(0, codes[129]);
    EXPECT_EQ(1, codes[130]);
    // Each of the first nine ports takes two calls, an open and a close, so the open of COM10 is
    // at position 18.
    EXPECT_EQ("\\\\.\\COM10", P().calls[2 * 9].path);
    // The last call closes COM131, so its open is the one before.
    EXPECT_EQ("\\\\.\\COM131", P().calls[P().calls.size() - 2].path);
}

}  // namespace
