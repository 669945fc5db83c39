// SPDX-License-Identifier: MIT
// The trace of the wire in one process whose TOLVO_SERIAL_TRACE is set
// before its first serial call: a traced tty's open, write, read and close
// allocate nothing either, a write too long for one line is cut within the
// line's bound and says how much it left out, and lines of threads that
// trace at once never mix.
#include "ComTools.h"
#include "counted_allocations.h"
#include "device_names.h"
#include "pty_pair.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The trace's file, named before main: the layer looks at the variable once.
const std::string kTrace = [] {
    char dir[] = "/tmp/trace-test-XXXXXX";
    const std::string path = std::string(mkdtemp(dir)) + "/trace";
    setenv("TOLVO_SERIAL_TRACE", path.c_str(), 1);
    return path;
}();

// Removed with the program's end.
struct RemoveTrace {
    ~RemoveTrace() {
        std::remove(kTrace.c_str());
        rmdir(kTrace.substr(0, kTrace.rfind('/')).c_str());
    }
} gRemoveTrace;

std::vector<std::string> TraceLines() {
    std::ifstream in(kTrace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void Drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

struct Port {
    int com;
    PtyPair pty;
    explicit Port(int c) : com(c) { serial::tty::OverrideDevicePath(com, pty.slavePath().c_str()); }
    ~Port() { serial::tty::OverrideDevicePath(com, nullptr); }
};

TEST(Trace, ATracedTtysCallsAllocateNothing) {
    Port port(60);
    ASSERT_TRUE(port.pty.ok());
    const unsigned idx = static_cast<unsigned>(port.com - 1);
    // The first open reads the configuration and opens the trace: that may allocate.
    ASSERT_EQ(ComOpen(idx, 9600, 0, 0, 1), 1);
    ASSERT_EQ(ComClose(idx), 1);
    const std::size_t linesBefore = TraceLines().size();
    constexpr int kRounds = 20;
    const unsigned char frame[] = {'O', 'D', 'A', '\r'};
    const long before = counted::allocations;
    int done = 0;
    for (int i = 0; i < kRounds; ++i) {
        done += ComOpen(idx, 9600, 0, 0, 1);
        done += ComWrite(idx, frame, sizeof frame) == static_cast<int>(sizeof frame);
        unsigned char buf[16];
        ComRead(idx, buf, sizeof buf);
        done += ComClose(idx);
    }
    const long made = counted::allocations - before;
    Drain(port.pty.master());
    EXPECT_EQ(done, 3 * kRounds);
    EXPECT_EQ(made, 0) << static_cast<double>(made) / kRounds << " allocations per traced open, write, read, close";
    // Traced they were: each call a line.
    EXPECT_GE(TraceLines().size(), linesBefore + 4 * kRounds);
}

TEST(Trace, AWriteTooLongForALineIsCutAndCounted) {
    Port port(61);
    ASSERT_TRUE(port.pty.ok());
    const unsigned idx = static_cast<unsigned>(port.com - 1);
    ASSERT_EQ(ComOpen(idx, 9600, 0, 0, 1), 1);
    // Written from a thread of its own: the pty's buffer may hold less than
    // this, and the far end has to read while it is written.
    std::vector<unsigned char> big(5000, 0xab);
    std::thread reader([&] {
        std::size_t got = 0;
        char buf[4096];
        while (got < big.size()) {
            const ssize_t r = read(port.pty.master(), buf, sizeof buf);
            if (r > 0) got += static_cast<std::size_t>(r);
            else usleep(1000);
        }
    });
    ASSERT_EQ(ComWrite(idx, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    reader.join();
    ComClose(idx);
    const std::string head = " tty write COM 61: ab ab", cut = " ... and ", tail = " more -> 5000 of 5000 bytes";
    bool found = false;
    for (const std::string& line : TraceLines()) {
        const std::size_t h = line.find(head), c = line.find(cut);
        if (h == std::string::npos) continue;
        found = true;
        // One write of at most PIPE_BUF bytes, the newline included.
        EXPECT_LE(line.size() + 1, 4096u);
        ASSERT_NE(c, std::string::npos) << line.substr(0, 120);
        ASSERT_GT(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        const std::string hex = line.substr(h + head.size() - 5, c - (h + head.size() - 5));
        EXPECT_EQ(hex.find_first_not_of("ab "), std::string::npos);
        const std::size_t shown = (hex.size() + 1) / 3;
        EXPECT_EQ(shown + std::stoul(line.substr(c + cut.size())), big.size()) << line.substr(0, 120);
    }
    EXPECT_TRUE(found) << "no cut line of the 5000-byte write";
}

TEST(Trace, LinesOfThreadsNeverMix) {
    Port a(62), b(63);
    ASSERT_TRUE(a.pty.ok() && b.pty.ok());
    constexpr int kWrites = 300;
    auto writer = [](Port& p, unsigned char value) {
        const unsigned idx = static_cast<unsigned>(p.com - 1);
        if (ComOpen(idx, 9600, 0, 0, 1) != 1) return;
        std::vector<unsigned char> frame(300, value);
        for (int i = 0; i < kWrites; ++i) {
            ComWrite(idx, frame.data(), static_cast<int>(frame.size()));
            Drain(p.pty.master());
        }
        ComClose(idx);
    };
    std::thread ta(writer, std::ref(a), 0x11), tb(writer, std::ref(b), 0x22);
    ta.join();
    tb.join();
    // A whole line: its time, then one thread's write and nothing of the other's.
    auto body = [](int com, const char* hex) {
        std::string b = "tty write COM " + std::to_string(com) + ": " + hex;
        for (int i = 1; i < 300; ++i) b += std::string(" ") + hex;
        return b + " -> 300 of 300 bytes";
    };
    const std::string bodies[] = {body(62, "11"), body(63, "22")};
    auto whole = [&](const std::string& line) {
        std::size_t i = line.find_first_not_of(' ');
        const std::size_t digits = line.find_first_not_of("0123456789", i);
        if (i == std::string::npos || digits == i || digits == std::string::npos || line.compare(digits, 1, ".") != 0)
            return false;
        i = digits + 1;
        if (line.size() < i + 4 || line.find_first_not_of("0123456789", i) != i + 3 || line[i + 3] != ' ') return false;
        const std::string rest = line.substr(i + 4);
        return rest == bodies[0] || rest == bodies[1];
    };
    int writes = 0;
    for (const std::string& line : TraceLines()) {
        if (line.find(" write COM 62") == std::string::npos && line.find(" write COM 63") == std::string::npos)
            continue;
        ++writes;
        EXPECT_TRUE(whole(line)) << line.substr(0, 120);
    }
    EXPECT_EQ(writes, 2 * kWrites);
}

}  // namespace
