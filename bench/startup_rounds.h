// SPDX-License-Identifier: MIT
// The start-up benchmarks' rounds, shared by the X11 and the Wayland one:
// each program is started once uncounted, then in every round each once,
// the round starting with the next program so that none gains from its place
// (following a start-up or a shut-down). Prints per program, in the order
// given, the median ms and VmHWM kB; after the first, also the medians of the
// first's figure over its own in each round.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

struct Run {
    double ms;
    long kb;
};

template <class T>
T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// start(title, program, run) starts one program once and fills run; false
// ends the benchmark. argv holds TITLE PROGRAM pairs from argv[2] on.
template <class Start>
int RunStartupRounds(int rounds, int programs, char** argv, Start start) {
    for (int p = 0; p < programs; ++p) {
        Run run{};
        if (!start(argv[2 + 2 * p], argv[3 + 2 * p], run)) return 1;
    }
    std::vector<std::vector<Run>> results(static_cast<size_t>(programs));
    for (int r = 0; r < rounds; ++r) {
        std::vector<Run> round(static_cast<size_t>(programs));
        for (int i = 0; i < programs; ++i) {
            const int p = (r + i) % programs;
            if (!start(argv[2 + 2 * p], argv[3 + 2 * p], round[static_cast<size_t>(p)])) return 1;
        }
        for (int p = 0; p < programs; ++p) results[static_cast<size_t>(p)].push_back(round[static_cast<size_t>(p)]);
    }
    for (int p = 0; p < programs; ++p) {
        std::vector<double> ms, msRatio, kbRatio;
        std::vector<long> kb;
        for (int r = 0; r < rounds; ++r) {
            const Run& mine = results[static_cast<size_t>(p)][static_cast<size_t>(r)];
            const Run& first = results[0][static_cast<size_t>(r)];
            ms.push_back(mine.ms);
            kb.push_back(mine.kb);
            msRatio.push_back(first.ms / mine.ms);
            kbRatio.push_back(static_cast<double>(first.kb) / static_cast<double>(mine.kb));
        }
        std::printf("%.2f %ld", Median(ms), Median(kb));
        if (p > 0) std::printf(" %.3f %.3f", Median(msRatio), Median(kbRatio));
        std::printf("\n");
    }
    return 0;
}
