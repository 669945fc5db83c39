// SPDX-License-Identifier: MIT
// The Windows program's network ports under Wine, in figures, for
// scripts/bench_windows.sh: the open of a configured COM number (the script
// points it at a server that answers every command), or "Lesen" from the
// request to the reply in hand on an open port, a network one through
// ser2net or Wine's COM port on the same pty.
// Usage: network_wine_bench.exe open|read COM ROUNDS
#include "ComTools.h"
#include "ModuleActions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void Print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: median %.2f ms  p90 %.2f ms  max %.2f ms (%d rounds)\n", what, v[v.size() / 2],
                v[v.size() * 9 / 10], v.back(), static_cast<int>(v.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "read") != 0)) {
        std::fprintf(stderr, "usage: network_wine_bench open|read COM ROUNDS\n");
        return 2;
    }
    const bool open = std::strcmp(argv[1], "open") == 0;
    const unsigned index = static_cast<unsigned>(std::atoi(argv[2]) - 1);
    const int rounds = std::max(5, std::atoi(argv[3]));
    std::vector<double> t;
    if (!open && !ComOpen(index, 9600, 0, 0, 1)) {
        std::fprintf(stderr, "network_wine_bench: COM %s did not open\n", argv[2]);
        return 1;
    }
    for (int i = 0; i < rounds; ++i) {
        const auto a = Clock::now();
        if (open) {
            if (!ComOpen(index, 9600, 0, 0, 1)) {
                std::fprintf(stderr, "network_wine_bench: COM %s did not open\n", argv[2]);
                return 1;
            }
            t.push_back(Ms(a, Clock::now()));
            ComClose(index);
        } else {
            const InputReply r = ReadInputs(index);
            t.push_back(Ms(a, Clock::now()));
            if (!r.replied) {
                std::fprintf(stderr, "network_wine_bench: no reply\n");
                return 1;
            }
        }
    }
    if (!open) ComClose(index);
    Print(open ? "open" : "Lesen", t);
    return 0;
}
