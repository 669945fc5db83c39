// SPDX-License-Identifier: MIT
// Our side of the neighbour test: the port table's calls as the dialog makes
// them, from the command line.
//   port_probe connect COM          "ok" (exit 0) or "refused" (exit 1), then closes
//   port_probe hold COM [LATE_MS]   holds the port until its standard input
//                                   ends, asking for the inputs as "Lesen"
//                                   does every 150 ms; prints "holding PID",
//                                   then "asked Q replies R bytes B": B counts
//                                   every byte that reached us, also late
//                                   ones the next drain took, and those still
//                                   owed at the end, waited for up to LATE_MS
//                                   (default 30000: a loaded machine's far
//                                   end may answer late)
#include "ComTools.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

long gBytes = 0;

void Drain(unsigned int index) {
    unsigned char junk[256];
    for (int n; (n = ComRead(index, junk, sizeof junk)) > 0;) gBytes += n;
}

// Drain, request, wait, read: the read action, counting whole "05" CR replies.
bool AskForInputs(unsigned int index) {
    Drain(index);
    const unsigned char request[] = {'I', '\r'};
    if (ComWrite(index, request, 2) != 2) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char reply[64] = {};
    const int n = ComRead(index, reply, sizeof reply - 1);
    gBytes += n > 0 ? n : 0;
    return n == 3 && std::strcmp(reply, "05\r") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int com = std::atoi(argv[2]);
    if (com < 1 || com > 128) return 2;
    const auto index = static_cast<unsigned int>(com - 1);
    if (ComOpen(index, 9600, 0, 0, 1) != 1) {
        std::puts("refused");
        return 1;
    }
    if (std::strcmp(argv[1], "connect") == 0) {
        std::puts("ok");
    } else if (std::strcmp(argv[1], "hold") == 0) {
        std::printf("holding %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        int asked = 0, answered = 0;
        for (bool more = true; more;) {
            ++asked;
            answered += AskForInputs(index);
            pollfd in{0, POLLIN, 0};
            char c;
            if (poll(&in, 1, 50) > 0) more = read(0, &c, 1) > 0;
        }
        // Each answer is 3 bytes; wait for those owed, not for a fixed time.
        const long lateMs = argc > 3 ? std::atol(argv[3]) : 30000;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lateMs);
        for (Drain(index); gBytes < 3L * asked && std::chrono::steady_clock::now() < until; Drain(index))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("asked %d replies %d bytes %ld\n", asked, answered, gBytes);
    } else {
        ComExit();
        return 2;
    }
    ComExit();
    return 0;
}
