// SPDX-License-Identifier: MIT
// The port table's Windows build against real ports: COM2 and COM3 are two
// ptys joined by socat, so a frame written on one arrives on the other. Run
// under Wine by wine_test.sh, only for what Wine does as Windows does: opening,
// an absent port, line settings, counts, reads that return at once. (Refusing
// a second open, the output queue and a stalled write are not among them.)
//
// After opening COM2 it prints "HOLD" and waits for a line on stdin, so the
// caller can look at the tty's settings from the Linux side meanwhile.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "ComTools.h"
#include "Frames.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int passed = 0, failed = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    (ok ? passed : failed)++;
}

constexpr unsigned kNear = 1;   // COM2
constexpr unsigned kFar = 2;    // COM3
constexpr unsigned kAbsent = 3; // COM4: not mapped

// Whether PORT has N bytes queued, waited for: a pty hands bytes on in the
// background, late on a loaded machine. The limit is generous, 30 s.
bool Queued(unsigned port, int n) {
    for (int i = 0; i < 3000 && ComGetReadCount(port) < n; ++i) Sleep(10);
    return ComGetReadCount(port) == n;
}

// What the far end has received, once COUNT bytes are there.
std::string Received(unsigned port, int count) {
    Queued(port, count);
    unsigned char buf[64];
    const int n = ComRead(port, buf, static_cast<int>(sizeof buf));
    return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

void OutOfRange() {
    unsigned char buf[4] = {};
    for (unsigned nr : {128u, static_cast<unsigned>(-1)}) {
        Check(ComOpen(nr, 9600, 0, 0, 1) == 0, "open of an index out of range fails");
        Check(ComClose(nr) == 0 && ComRead(nr) == -1 && ComRead(nr, buf, 4) == 0 && ComWrite(nr, 'x') == 0 &&
                  ComWrite(nr, buf, 4) == 0 && ComGetReadCount(nr) == 0,
              "every operation on an index out of range fails");
    }
}

void Detect(const char* when, const int (&want)[4], int wantCount) {
    int count = 0, codes[4] = {-1, -1, -1, -1};
    ComDetectPorts(count, codes, 4);
    char what[160];
    std::snprintf(what, sizeof what, "detection %s: codes %d %d %d %d, count %d", when, codes[0], codes[1], codes[2],
                  codes[3], count);
    Check(std::memcmp(codes, want, sizeof want) == 0 && count == wantCount, what);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    OutOfRange();
    // COM1 is the dialog's pty; COM4 is not mapped.
    Detect("before any open", {1, 1, 1, 0}, 3);
    Check(ComOpen(kAbsent, 9600, 0, 0, 1) == 0, "an absent port does not open");
    Check(ComGetReadCount(kAbsent) == 0, "an absent port stays closed");

    Check(ComOpen(kNear, 9600, 0, 0, 1) == 1, "COM2 opens at 9600 8N1");
    Check(ComOpen(kNear, 9600, 0, 0, 1) == 0, "a second open of an open port fails");
    std::printf("HOLD\n");
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) Check(false, "the caller let go");
    Check(ComOpen(kFar, 9600, 0, 0, 1) == 1, "COM3 opens");
    Detect("with both open here", {1, 1, 1, 0}, 3);

    Check(ComGetReadCount(kNear) == 0 && ComRead(kNear) == -1, "nothing queued: count 0, single read -1");
    unsigned char untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    const DWORD before = GetTickCount();
    Check(ComRead(kNear, untouched, 4) == 0 && untouched[0] == 0xAA, "an empty read returns 0, buffer untouched");
    // A read that waited would wait for ever: any bound tells, a loose one never by chance.
    Check(GetTickCount() - before < 5000, "an empty read does not wait");

    const OutFrame frame = MakeOutBitFrame(5);
    Check(ComWrite(kNear, frame.data(), 4) == 4, "a frame write reports 4 bytes");
    Check(Queued(kFar, 4), "the far end has 4 bytes queued");
    Check(Received(kFar, 4) == "I" "B@\r", "the far end got I B @ CR");

    Check(ComWrite(kFar, "12\r", 3) == 3, "the far end answers 3 bytes");
    Check(Queued(kNear, 3), "3 bytes queued for reading");
    Check(ComRead(kNear) == '1', "a single read takes the first byte");
    unsigned char buf[16];
    const int n = ComRead(kNear, buf, static_cast<int>(sizeof buf));
    Check(n == 2 && buf[0] == '2' && buf[1] == '\r', "a buffer read takes the rest");

    Check(ComWrite(kFar, "stale", 5) == 5 && Queued(kNear, 5), "5 bytes queued");
    Check(ComPurgeRead(kNear) == 1 && ComGetReadCount(kNear) == 0 && ComRead(kNear) == -1,
          "a purge drops what was queued");

    Check(ComWrite(kNear, 0x141) == 1, "a single write reports 1 byte");
    Check(Received(kFar, 1) == "A", "the single write sent the low byte 0x41");
    Check(ComWrite(kFar, 0xFF) == 1 && (Queued(kNear, 1), ComRead(kNear)) == 255, "a byte 0xFF reads as 255");

    Check(ComClose(kNear) == 1, "closing an open port succeeds");
    Check(ComClose(kNear) == 0, "closing it again fails");
    Check(ComOpen(kNear, 9600, 0, 0, 1) == 1, "a closed port opens again");
    ComExit();
    Check(ComGetReadCount(kNear) == 0 && ComWrite(kFar, 'x') == 0, "ComExit closed both ports");
    Check(ComOpen(kNear, 19200, 2, 2, 0) == 1, "COM2 opens with other line settings");
    ComExit();

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
