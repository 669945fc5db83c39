// SPDX-License-Identifier: MIT
// The trace of the wire, in figures: ComWrite of a 4-byte frame to a pty,
// untraced and traced to a file (TOLVO_SERIAL_TRACE), each in a process of
// its own, since the layer looks at the variable once. Untraced, the trace
// costs a test of one flag, which the first figure against the second
// untraced run shows to lie within what the times can tell apart.
// Usage: trace_bench [ROUNDS]
#include "ComTools.h"
#include "device_names.h"
#include "pty_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCom = 60;

// The median microseconds of one ComWrite, in this process as it was started.
double OneRun(int rounds) {
    PtyPair pty;
    if (!pty.ok()) return -1;
    serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
    if (ComOpen(kCom - 1, 9600, 0, 0, 1) != 1) return -1;
    const unsigned char frame[] = {'O', 'D', 'A', '\r'};
    std::vector<double> us;
    char drained[64];
    for (int i = 0; i < rounds; ++i) {
        const auto a = Clock::now();
        ComWrite(kCom - 1, frame, sizeof frame);
        const auto b = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
        while (read(pty.master(), drained, sizeof drained) > 0) {
        }
    }
    ComClose(kCom - 1);
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

double Child(const std::string& self, int rounds, const std::string& trace) {
    const std::string command = (trace.empty() ? std::string("env -u TOLVO_SERIAL_TRACE ")
                                               : "env TOLVO_SERIAL_TRACE=" + trace + " ") +
                                self + " --one " + std::to_string(rounds);
    FILE* p = popen(command.c_str(), "r");
    double v = -1;
    if (p && std::fscanf(p, "%lf", &v) != 1) v = -1;
    if (p) pclose(p);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--one") {
        std::printf("%.3f\n", OneRun(std::atoi(argv[2])));
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    char dir[] = "/tmp/trace-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string trace = std::string(dir) + "/trace";
    const double off = Child(self, rounds, ""), on = Child(self, rounds, trace), again = Child(self, rounds, "");
    std::remove(trace.c_str());
    rmdir(dir);
    if (off <= 0 || on <= 0 || again <= 0) return 1;
    std::printf("%-44s %10.2f us   %-28s %10.2f us   ratio %8.3f\n", "ComWrite 4 bytes to a pty, traced to a file",
                on, "untraced", off, on / off);
    std::printf("%-44s %10.2f us   %-28s %10.2f us   ratio %8.3f\n", "", again, "untraced, the first run", off,
                again / off);
    return 0;
}
