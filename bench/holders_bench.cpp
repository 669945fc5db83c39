// SPDX-License-Identifier: MIT
// What the look for other holders of a port costs per descriptor, against its
// floor measured in the same run: the listing of every /proc/*/fd directory
// and nothing else, which any look of this kind must do. On the machine as it
// is, with a crowd of 300 processes of 20 descriptors each, and with one
// process of 5,000 descriptors of the kinds a browser holds.
#include "holders.h"
#include "proc_listing.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <pwd.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double Us(F f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Children that open their descriptors, say so, and wait to be killed.
class Scene {
public:
    Scene(int processes, const std::function<void()>& open) {
        int ready[2];
        if (pipe(ready) != 0) return;
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Only the pipe's end, at 0, so that the scene's descriptors are
                // all the process holds once it has said so.
                if (dup2(ready[1], 0) < 0) _exit(1);
                closefrom(1);
                open();
                const char c = 1;
                if (write(0, &c, 1) != 1) _exit(1);
                close(0);
                pause();
                _exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
        close(ready[1]);
        char c;
        for (size_t i = 0; i < pids_.size(); ++i)  // every one of them set up
            if (read(ready[0], &c, 1) != 1) break;
        close(ready[0]);
    }
    ~Scene() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

void Measure(const char* scene, const struct stat& port, const char* portPath, int rounds) {
    std::vector<double> floor, ours, opens;
    long descriptors = 0;
    for (int r = 0; r < rounds; ++r) {  // interleaved, so that both see the same machine
        floor.push_back(Us([&] { descriptors = bench::ListProcFds(); }));
        ours.push_back(Us([&] { serial::tty::OtherHolders(port, nullptr, 0); }));
        opens.push_back(Us([&] { close(open(portPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); }));
    }
    const double f = Median(floor), o = Median(ours);
    const double n = descriptors > 0 ? static_cast<double>(descriptors) : 1;
    std::printf("%-34s %6ld   %9.1f us %7.3f us/fd   %9.1f us %7.3f us/fd   ratio %5.2f   %5.1f us\n", scene,
                descriptors, o, o / n, f, f / n, o / f, Median(opens));
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);

    int master, slave;
    char portPath[128];
    if (openpty(&master, &slave, portPath, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    close(slave);  // nobody holds the port: the look reads everything
    struct stat port;
    if (stat(portPath, &port) != 0) return 1;

    const passwd* pw = getpwuid(geteuid());
    std::printf("the look for other holders as %s (rounds: %d, medians)\n", pw ? pw->pw_name : "?", rounds);
    std::printf("%-34s %6s   %25s   %25s   %11s   %s\n", "scene", "fds", "the look (OtherHolders)",
                "floor: listing /proc/*/fd", "", "open()+close()");
    Measure("the machine as it is", port, portPath, rounds);
    {
        Scene crowd(300, [] {
            for (int d = 0; d < 20; ++d) (void)!open("/dev/null", O_RDONLY);
        });
        Measure("+ 300 processes x 20 /dev/null", port, portPath, rounds);
    }
    {
        // What a browser holds, in round numbers: sockets, pipes, eventfds,
        // memfds, files of its own and the libraries', /dev/null, /dev/urandom
        // and /dev/zero, and shared memory in /dev/shm removed once opened.
        char exe[512];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        Scene browser(1, [&exe] {
            for (int i = 0; i < 800; ++i) {
                int sv[2];
                (void)!socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            }
            for (int i = 0; i < 500; ++i) {
                int p[2];
                (void)!pipe(p);
            }
            for (int i = 0; i < 400; ++i) (void)!eventfd(0, 0);
            for (int i = 0; i < 300; ++i) (void)!memfd_create("bench-shm", 0);
            for (int i = 0; i < 400; ++i) (void)!open(exe, O_RDONLY);
            for (int i = 0; i < 400; ++i) (void)!open("/etc/passwd", O_RDONLY);
            for (int i = 0; i < 400; ++i) (void)!open("/dev/null", O_RDWR);
            for (int i = 0; i < 200; ++i) (void)!open("/dev/urandom", O_RDONLY);
            for (int i = 0; i < 100; ++i) (void)!open("/dev/zero", O_RDONLY);
            for (int f = 0; f < 4; ++f) {
                const std::string name = "/dev/shm/tolvo-bench-" + std::to_string(getpid()) + "-" + std::to_string(f);
                for (int i = 0; i < 50; ++i) (void)!open(name.c_str(), O_RDWR | O_CREAT, 0600);
                unlink(name.c_str());
            }
        });
        Measure("+ 1 process x 5000 (a browser)", port, portPath, rounds);
    }
    close(master);
    return 0;
}
