// SPDX-License-Identifier: MIT
// Start-up to a mapped window on Wayland, and peak resident memory, of a
// program on the compositor in $WAYLAND_DISPLAY (scripts/bench.sh runs it
// under headless weston). No client can watch another's windows there, so
// the program tells it itself: run with WAYLAND_DEBUG=1, it logs every
// request it sends, and an xdg toplevel is mapped by the first commit of a
// buffer to its surface. The time runs from the fork to the moment that
// commit's line arrives on the program's stderr; every program measured pays
// the same for the log. Then VmHWM is read and the program is ended with
// SIGTERM (Wayland has no close request a client can send another). Rounds
// are interleaved as in startup_bench, each starting with the next program.
// Usage: wayland_startup_bench ROUNDS TITLE PROGRAM [TITLE PROGRAM ...]
// Prints per program: median ms, median VmHWM kB[, median ratio ms, median ratio kB]
#include "startup_rounds.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

long PeakRssKb(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// Follows the program's request log line by line: which wl_surface belongs
// to which xdg_surface and toplevel, the toplevel's title, and whether the
// surface has a buffer attached when it commits.
class MapWatch {
public:
    explicit MapWatch(const char* title) : title_(title) {}

    // True once the toplevel titled title_ has committed a buffer.
    bool Line(const std::string& l) {
        unsigned a = 0, b = 0;
        const char* req = std::strstr(l.c_str(), " -> ");
        if (!req) return false;
        req += 4;
        char quoted[256] = {};
        if (std::sscanf(req, "xdg_wm_base@%*u.get_xdg_surface(new id xdg_surface@%u, wl_surface@%u)", &a, &b) == 2) {
            xdgToSurface_[a] = b;
        } else if (std::sscanf(req, "xdg_surface@%u.get_toplevel(new id xdg_toplevel@%u)", &a, &b) == 2) {
            toplevelToXdg_[b] = a;
        } else if (std::sscanf(req, "xdg_toplevel@%u.set_title(\"%255[^\"]\")", &a, quoted) == 2) {
            if (title_ == quoted && toplevelToXdg_.count(a)) surface_ = xdgToSurface_[toplevelToXdg_[a]];
        } else if (std::sscanf(req, "wl_surface@%u.attach(wl_buffer@%u", &a, &b) == 2) {
            attached_.insert(a);
        } else if (std::sscanf(req, "wl_surface@%u.commit()", &a) == 1) {
            return surface_ && a == surface_ && attached_.count(a);
        }
        return false;
    }

private:
    std::string title_;
    std::map<unsigned, unsigned> xdgToSurface_, toplevelToXdg_;
    std::set<unsigned> attached_;
    unsigned surface_ = 0;
};

bool StartOnce(const char* title, const char* program, Run& run) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        setenv("WAYLAND_DEBUG", "1", 1);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    FILE* log = fdopen(pipefd[0], "r");
    MapWatch watch(title);
    bool mapped = false;
    char buf[4096];
    while (!mapped && std::fgets(buf, sizeof buf, log)) mapped = watch.Line(buf);
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!mapped) {
        std::fprintf(stderr, "%s: no mapped toplevel titled %s in its log\n", program, title);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::fclose(log);
        return false;
    }
    // Keep the log flowing while the first drawing finishes, then read the peak.
    const int flags = fcntl(pipefd[0], F_GETFL);
    fcntl(pipefd[0], F_SETFL, flags | O_NONBLOCK);
    for (int i = 0; i < 30; ++i) {
        while (read(pipefd[0], buf, sizeof buf) > 0) {
        }
        usleep(10 * 1000);
    }
    run.kb = PeakRssKb(pid);
    kill(pid, SIGTERM);
    fcntl(pipefd[0], F_SETFL, flags);
    while (read(pipefd[0], buf, sizeof buf) > 0) {
    }
    std::fclose(log);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::fprintf(stderr, "%s did not end on SIGTERM\n", program);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s ROUNDS TITLE PROGRAM [TITLE PROGRAM ...]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "no WAYLAND_DISPLAY\n");
        return 1;
    }
    const int rounds = std::atoi(argv[1]);
    const int programs = (argc - 2) / 2;
    // The uncounted first start of each also pays for the compositor's
    // first client of its kind, besides the disk.
    return RunStartupRounds(rounds, programs, argv, StartOnce);
}
