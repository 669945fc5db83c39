// SPDX-License-Identifier: MIT
// tolvo_serial_io's two times, each against its floor, in interleaved rounds:
// from the start of the process to its first frame at the far end, against a
// bare C program that opens the node and writes 4 bytes; and a read's whole
// run, start to exit, against the reply wait + 5 ms. The far end is this
// program, on the master of a pty linked at the node of the COM number; it
// answers an input request at once. A read --until-cr, done when the reply's
// CR came, is set against a send-byte's whole run, and ten send-bytes read
// from standard input on one open (COM -) against ten runs of one each. A
// second floor for the first time is
// the least an exclusive open must do before its write: the look for other
// holders in /proc, open, flock, write (exclusive_write.cpp). Run it where
// the link may be made (a /dev of its own: scripts/bench.sh runs it in
// tests/support/sandbox.sh).
// Usage: cli_bench ROUNDS TOLVO_SERIAL_IO BARE_WRITE EXCLUSIVE_WRITE NODE COM
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

struct Times {
    double firstBytes = -1;  // start to the first `want` bytes at the far end
    double total = -1;       // start to exit
};

// Starts argv, `input` on its standard input when given; as the far end,
// waits for `want` bytes and answers `reply` when the bytes are "I" CR.
Times Run(const std::vector<std::string>& args, int master, size_t want, const char* reply,
          const char* input = nullptr) {
    Drain(master);
    int in[2] = {-1, -1};
    if (input) {
        // Small enough for the pipe to hold whole before the program reads.
        if (pipe(in) != 0 || write(in[1], input, std::strlen(input)) != static_cast<ssize_t>(std::strlen(input)))
            return Times{};
        close(in[1]);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    Times t;
    const auto t0 = Clock::now();
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) close(in[0]);
    if (spawned != 0) return t;
    std::string got;
    while (got.size() < want) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[64];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    if (got.size() >= want) {
        t.firstBytes = Ms(t0, Clock::now());
        if (reply && got.compare(0, 2, "I\r") == 0 && write(master, reply, std::strlen(reply)) < 0) t.firstBytes = -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    t.total = Ms(t0, Clock::now());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) t.firstBytes = t.total = -1;
    return t;
}

void Row(const char* what, double ours, const char* floorName, double floor) {
    std::printf("%-44s %10.2f ms   %-28s %10.2f ms   ratio %8.3f\n", what, ours, floorName, floor, ours / floor);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: cli_bench ROUNDS TOLVO_SERIAL_IO BARE_WRITE EXCLUSIVE_WRITE NODE COM\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const std::string io = argv[2], bare = argv[3], exclusive = argv[4], node = argv[5], com = argv[6];
    int master, slave;
    char name[128];
    termios raw;
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) return 1;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    unlink(node.c_str());
    if (symlink(name, node.c_str()) != 0) {
        std::perror(node.c_str());
        return 1;
    }
    std::vector<double> ours, oursTotal, floor, exclusiveFloor, read, readLessSend, untilCr, untilCrLessSend, tenOnOne;
    std::string tenLines;
    for (int i = 0; i < 10; ++i) tenLines += "send-byte " + std::to_string(i) + "\n";
    for (int r = 0; r < rounds + 3; ++r) {  // the first rounds warm the caches, uncounted
        const Times o = Run({io, com, "send-byte", "0"}, master, 4, nullptr);
        const Times b = Run({bare, node}, master, 4, nullptr);
        const Times x = Run({exclusive, node}, master, 4, nullptr);
        const Times rd = Run({io, com, "read"}, master, 2, "05\r");
        const Times cr = Run({io, com, "read", "--until-cr", "--wait", "1000"}, master, 2, "05\r");
        const Times ten = Run({io, com, "-"}, master, 40, nullptr, tenLines.c_str());
        if (o.firstBytes < 0 || b.firstBytes < 0 || x.firstBytes < 0 || rd.total < 0 || cr.total < 0 ||
            ten.total < 0) {
            std::fprintf(stderr, "cli_bench: a run failed (ours %.1f, bare %.1f, read %.1f)\n", o.firstBytes,
                         b.firstBytes, rd.total);
            unlink(node.c_str());
            return 1;
        }
        if (r < 3) continue;
        ours.push_back(o.firstBytes);
        oursTotal.push_back(o.total);
        readLessSend.push_back(rd.total - o.total);
        floor.push_back(b.firstBytes);
        exclusiveFloor.push_back(x.firstBytes);
        read.push_back(rd.total);
        untilCr.push_back(cr.total);
        untilCrLessSend.push_back(cr.total - o.total);
        tenOnOne.push_back(ten.total);
    }
    unlink(node.c_str());
    Row("tolvo_serial_io: start to first frame", Median(ours), "bare C open + write 4 bytes", Median(floor));
    Row("", Median(ours), "look in /proc + open + write", Median(exclusiveFloor));
    Row("tolvo_serial_io read: start to exit", Median(read), "reply wait 100 ms + 5 ms", 105.0);
    // Both runs open, set up and close the port alike: what is left is the
    // read itself (drain, request, wait, reply) against the same bound.
    Row("read less a send-byte's whole run", Median(readLessSend), "reply wait 100 ms + 5 ms", 105.0);
    Row("read --until-cr --wait 1000: start to exit", Median(untilCr), "a send-byte's whole run", Median(oursTotal));
    std::printf("%-44s %10.2f ms   (the read itself: drain, request, the reply to its CR)\n",
                "read --until-cr less a send-byte's whole run", Median(untilCrLessSend));
    Row("10 send-bytes on one open (COM -)", Median(tenOnOne), "10 runs of one send-byte", 10 * Median(oursTotal));
    std::sort(read.begin(), read.end());
    std::printf("%-44s %10.2f ms   (%d rounds; median above)\n", "tolvo_serial_io read: slowest round", read.back(),
                rounds);
    return 0;
}
