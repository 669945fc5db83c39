// SPDX-License-Identifier: MIT
// Start-up to a mapped window, and peak resident memory, of a program under
// the X server in $DISPLAY (run it without a window manager, so the map is
// the program's own). Each run starts the program, waits for the MapNotify of
// its window with the given title, reads VmHWM, then closes the window with
// WM_DELETE_WINDOW and waits for the exit. With several programs the runs
// are interleaved in rounds, each starting with the next program (A B C,
// B C A, ...), so the machine's drift hits all alike; for each program after
// the first it also prints the median of the ratios of its run in each round
// against the first program's.
// Usage: startup_bench ROUNDS TITLE PROGRAM [TITLE PROGRAM ...]
// Prints per program: median ms, median VmHWM kB[, median ratio ms, median ratio kB]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "startup_rounds.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool HasTitle(Display* d, Window w, const char* title) {
    char* name = nullptr;
    const bool match = XFetchName(d, w, &name) && name && std::strcmp(name, title) == 0;
    if (name) XFree(name);
    return match;
}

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

void Close(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

// One start of the program, to its mapped window and its exit.
bool StartOnce(Display* d, const char* title, const char* program, Run& run) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    Window w = 0;
    while (!w) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify && HasTitle(d, e.xmap.window, title)) w = e.xmap.window;
    }
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    usleep(300 * 1000);  // let the first drawing finish before reading the peak
    run.kb = PeakRssKb(pid);
    Close(d, w);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not exit cleanly\n", program);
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
    const int rounds = std::atoi(argv[1]);
    const int programs = (argc - 2) / 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);
    // The uncounted first start of each also pays for choices GTK then
    // keeps on the server (its GL visuals), besides the disk.
    const int result = RunStartupRounds(rounds, programs, argv, [d](const char* title, const char* program, Run& run) {
        return StartOnce(d, title, program, run);
    });
    XCloseDisplay(d);
    return result;
}
