// SPDX-License-Identifier: MIT
// Start-up to a mapped window, and peak resident memory, of a program under
// the X server in $DISPLAY (run it without a window manager, so the map is
// the program's own). Each run starts the program, waits for the MapNotify of
// its window with the given title, reads VmHWM, then closes the window with
// WM_DELETE_WINDOW and waits for the exit.
// Usage: startup_bench RUNS TITLE PROGRAM
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s RUNS TITLE PROGRAM\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const char* title = argv[2];
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);
    std::vector<double> ms;
    std::vector<long> rss;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(argv[3], argv[3], static_cast<char*>(nullptr));
            _exit(127);
        }
        Window w = 0;
        while (!w) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify && HasTitle(d, e.xmap.window, title)) w = e.xmap.window;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        usleep(300 * 1000);  // let the first drawing finish before reading the peak
        rss.push_back(PeakRssKb(pid));
        Close(d, w);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s did not exit cleanly\n", argv[3]);
            return 1;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::sort(rss.begin(), rss.end());
    std::printf("%.2f %ld\n", ms[ms.size() / 2], rss[rss.size() / 2]);
    XCloseDisplay(d);
    return 0;
}
