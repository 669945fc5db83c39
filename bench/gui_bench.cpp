// SPDX-License-Identifier: MIT
// Figures of the dialog and the port table, each against its floor measured
// in the same run: the wire time of a frame and a bare write() for the two
// "Senden" buttons, the 100 ms reply wait for "Lesen", bare system calls for
// the table operations. Allocations inside table operations are counted.
#include "ComTools.h"
#include "device_names.h"
#include "gui_support.h"
#include "proc_listing.h"
#include "pty_pair.h"
#include "tolvo_serial_sampleApp.h"
#include "tolvo_serial_sampleDlg.h"

#include <wx/evtloop.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Every allocation goes through these (operator new too); counted per thread,
// so the toolkit's own threads do not count against the table.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Being thread-local, the counter needs no lock or atomic. PerCallUs reads it on the thread that
// makes the calls, so allocations made by another thread on behalf of a call are not seen.
static thread_local long gAllocations = 0;
// Calls glibc's own entry, since calling malloc here would come straight back. free needs no
// counterpart: the blocks still come from glibc's heap.
extern "C" void* malloc(size_t n) {
    ++gAllocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    ++gAllocations;
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    ++gAllocations;
    return __libc_realloc(p, n);
}

namespace {

using Clock = std::chrono::steady_clock;
// The COM number as the dialog shows it. The table counts from 0, so the same port is entry kCom -
// 1 = 99 there.
constexpr int kCom = 100;
// Comes to about 4.167 ms.
constexpr double kWireMs = 4 * 10 * 1000.0 / 9600;  // 4 bytes of 10 bits at 9600 baud

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's order survives the sort. The vector must not be empty. For an even
// count this is the upper of the two middle values: v[150] for 300 rounds, v[3] for 7.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Waits at most one second. A timeout (0) and a failed poll (-1) both give false.
bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

// Needs a non-blocking descriptor: the loop ends only when read returns 0 or -1, and a blocking
// one would wait there for more bytes.
void DrainFd(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Both values must be in the one unit given. A ratio above 1 means slower than the floor; 2 ms
// against a floor of 4 ms prints 0.500.
void Row(const char* figure, double value, const char* unit, const char* floorName, double floor) {
    std::printf("%-44s %10.4f %-3s  %-28s %10.4f %-3s  ratio %8.3f\n", figure, value, unit, floorName, floor, unit,
                value / floor);
}

// Click -> first byte readable at the far end, for a button; and the same for
// a bare write() of the 4 bytes on our own descriptor of the tty.
void BenchSend(wxWindow* dlg, PtyPair& pty, int rounds) {
    struct {
        const char* name;
        int id;
    } buttons[] = {{"\"Senden\" (byte) click -> readable", ID_BTNOUTBYTE},
                   {"\"Senden\" (bit) click -> readable", ID_BTNOUTBIT}};
    std::vector<double> bare;
    const unsigned char frame[4] = {'I', '@', 'A', '\r'};
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (write(pty.slave(), frame, 4) != 4 || !WaitReadable(pty.master())) std::exit(1);
        bare.push_back(Ms(Clock::now() - t0));
        // Bytes left behind would make the next round's wait return at once and its time come out
        // too short. The drain comes after the clock is read, so it is not counted.
        DrainFd(pty.master());
    }
    const double bareMs = Median(bare);
    for (const auto& b : buttons) {
        std::vector<double> t;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            Click(dlg, b.id);
            if (!WaitReadable(pty.master())) {
                std::fprintf(stderr, "no frame arrived\n");
                std::exit(1);
            }
            t.push_back(Ms(Clock::now() - t0));
            DrainFd(pty.master());
        }
        const double v = Median(t);
        Row(b.name, v, "ms", "wire time of 4 bytes", kWireMs);
        // The same figure against the second floor; the empty name marks it as a continuation of
        // the row above.
        Row("", v, "ms", "bare write() -> readable", bareMs);
    }
}

// Click -> reply text set and drawn, the module answering at once.
void BenchRead(wxWindow* dlg, PtyPair& pty, int rounds) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        std::atomic<bool> done{false};
        // The reply has to come from a second thread, because this one is busy in the click. The
        // captured references stay valid since the thread is joined before the round's variables
        // go away.
        std::thread module([&] {
            std::string got;
            char buf[64];
            // Input is gathered in got, so a request split over two reads is still found. The 5 ms
            // poll bounds how long a set done flag goes unnoticed.
            while (!done && got.find("I\r") == std::string::npos) {
                pollfd p{pty.master(), POLLIN, 0};
                if (poll(&p, 1, 5) == 1) {
                    const ssize_t r = read(pty.master(), buf, sizeof buf);
                    if (r > 0) got.append(buf, static_cast<size_t>(r));
                }
            }
            if (write(pty.master(), "05\r", 3) != 3) std::exit(1);
        });
        const auto t0 = Clock::now();
        Click(dlg, ID_BTNINBYTE);
        Settle();
        t.push_back(Ms(Clock::now() - t0));
        // Set before the join: a module thread that never saw a request would otherwise loop on
        // and the join would not return.
        done = true;
        module.join();
        auto* ed = static_cast<wxTextCtrl*>(dlg->FindWindow(ID_EDREAD));
        if (ed->GetValue() != wxT("05\r")) {
            std::fprintf(stderr, "unexpected reply shown\n");
            std::exit(1);
        }
    }
    Row("\"Lesen\" click -> reply shown", Median(t), "ms", "reply wait", 100.0);
}

// Times whole batches, so that the clock's own cost is spread over many calls, and returns the
// median batch in microseconds per call: 2000 calls in 4 ms give 4 * 1000 / 2000 = 2 us.
// *allocations receives the total over all batches, not a figure per call, and replaces what was
// there.
template <class F>
double PerCallUs(F f, int calls, long* allocations, int reps = 7) {
    std::vector<double> runs;
    long allocs = 0;
    for (int r = 0; r < reps; ++r) {
        const long a0 = gAllocations;
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        const auto t1 = Clock::now();
        allocs += gAllocations - a0;  // before push_back, which may allocate itself
        runs.push_back(Ms(t1 - t0) * 1000.0 / calls);
    }
    if (allocations) *allocations = allocs;
    return Median(runs);
}

// calls must be the calls over all batches, as allocations is a total too. The mark depends on the
// total itself, so 7 allocations in 14000 calls, printed as 0.0005, still show it.
void TableRow(const char* name, double us, long allocations, long calls, const char* floorName, double floorUs) {
    std::printf("%-44s %10.4f us   %-28s %10.4f us   ratio %8.3f   allocations/call %.4f%s\n", name, us, floorName,
                floorUs, us / floorUs, static_cast<double>(allocations) / calls, allocations ? "  (must be 0!)" : "");
}

// Process directories are named by their number, which has no leading zero. Gives 0 if /proc
// cannot be opened.
int ProcessCount() {
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
        closedir(d);
    }
    return n;
}

int BenchTable(PtyPair& pty) {
    const unsigned int nr = kCom - 1;
    if (!ComOpen(nr, 9600, 0, 0, 1)) {
        std::fprintf(stderr, "cannot open the pty\n");
        return 1;
    }
    // A second descriptor on the same tty for the bare calls. O_NONBLOCK lets the read of an empty
    // tty return at once.
    const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    constexpr int kCalls = 2000;  // 4-byte writes: 8000 bytes, below what the pty buffers
    unsigned char buf[1024];
    const unsigned char frame[4] = {'I', '@', 'A', '\r'};
    long allocs = 0;
    long worst = 0;

    int q = 0;
    const double bareQuery = PerCallUs([&] { ioctl(fd, TIOCINQ, &q); }, kCalls, nullptr);
    const double query = PerCallUs([&] { ComGetReadCount(nr); }, kCalls, &allocs);
    // The 7 is the default of reps in PerCallUs and has to change with it: 2000 * 7 = 14000 calls.
    TableRow("ComGetReadCount", query, allocs, kCalls * 7L, "ioctl(TIOCINQ)", bareQuery);
    worst = std::max(worst, allocs);

    const double bareRead = PerCallUs([&] { (void)!read(fd, buf, sizeof buf); }, kCalls, nullptr);
    const double readUs = PerCallUs([&] { ComRead(nr, buf, sizeof buf); }, kCalls, &allocs);
    TableRow("ComRead (buffer, nothing queued)", readUs, allocs, kCalls * 7L, "read() on empty tty", bareRead);
    worst = std::max(worst, allocs);

    std::vector<double> bareW, w;
    long writeAllocs = 0;
    // The batches run one at a time here because the pty must be emptied after each: seven in a
    // row would queue 56000 bytes. Hence reps = 1, and the allocations are added up by hand.
    for (int r = 0; r < 7; ++r) {
        bareW.push_back(PerCallUs([&] { (void)!write(fd, frame, 4); }, kCalls, nullptr, 1));
        DrainFd(pty.master());
        long a = 0;
        w.push_back(PerCallUs([&] { ComWrite(nr, frame, 4); }, kCalls, &a, 1));
        writeAllocs += a;
        DrainFd(pty.master());
    }
    TableRow("ComWrite (4 bytes)", Median(w), writeAllocs, kCalls * 7L, "write() of 4 bytes", Median(bareW));
    worst = std::max(worst, writeAllocs);

    // Frees the entry, so that each ComOpen below starts from a closed port.
    ComClose(nr);
    constexpr int kOpens = 200;
    const double bareOpen = PerCallUs(
        [&] {
            const int f = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            close(f);
        },
        kOpens, nullptr);
    const double openUs = PerCallUs(
        [&] {
            ComOpen(nr, 9600, 0, 0, 1);
            ComClose(nr);
        },
        kOpens, &allocs);
    char opening[64];
    std::snprintf(opening, sizeof opening, "ComOpen + ComClose (%d processes)", ProcessCount());
    TableRow(opening, openUs, allocs, kOpens * 7L, "open() + close()", bareOpen);
    // The look for other holders is most of it; its floor is the listing of
    // every process's descriptors.
    const double listing = PerCallUs([] { bench::ListProcFds(); }, kOpens, nullptr);
    TableRow("", openUs, allocs, kOpens * 7L, "listing /proc/*/fd", listing);
    worst = std::max(worst, allocs);

    // The look for other holders reads every process's descriptors in /proc:
    // the same with a few hundred more processes of 20 descriptors each.
    constexpr int kProcesses = 300;
    std::vector<pid_t> crowd;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Drops the inherited descriptors, the pty's among them. A child that kept those would
            // itself be another holder of the port in the look that ComOpen makes.
            closefrom(0);
            for (int d = 0; d < 20; ++d) (void)!open("/dev/null", O_RDONLY);
            pause();
            _exit(0);
        }
        // A failed fork is passed over; the row prints the number really started.
        if (pid > 0) crowd.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them set up
    char crowded[64];
    std::snprintf(crowded, sizeof crowded, "  with %zu more (%d processes)", crowd.size(), ProcessCount());
    const double crowdedUs = PerCallUs(
        [&] {
            ComOpen(nr, 9600, 0, 0, 1);
            ComClose(nr);
        },
        20, &allocs);
    TableRow(crowded, crowdedUs, allocs, 20 * 7L, "open() + close()", bareOpen);
    const double crowdedListing = PerCallUs([] { bench::ListProcFds(); }, 20, nullptr);
    TableRow("", crowdedUs, allocs, 20 * 7L, "listing /proc/*/fd", crowdedListing);
    worst = std::max(worst, allocs);
    // All are killed before the first wait, so they end side by side. The waits then remove their
    // entries from /proc.
    for (pid_t pid : crowd) kill(pid, SIGKILL);
    for (pid_t pid : crowd) waitpid(pid, nullptr, 0);
    close(fd);
    // One allocation in any measured table operation is enough for a failing exit status, which
    // main passes on.
    return worst ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The application object must be set before wxEntryStart, which would otherwise look for one
    // itself. OnInit is not run by wxEntryStart, so the dialog is created by hand below.
    wxApp::SetInstance(new tolvo_serial_sampleDlgApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 1;
    }
    // Declared outside the block, whose end destroys the pty and the event loop before
    // wxEntryCleanup takes the toolkit down.
    int status;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        PtyPair pty;
        if (!pty.ok()) {
            std::perror("openpty");
            return 1;
        }
        // Must come before the connect click, so that COM 100 leads to the pty. It is keyed by the
        // COM number, not by the table entry.
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());

        std::printf("cores: %u\n", std::thread::hardware_concurrency());
        std::printf("%-44s %14s  %-28s %14s\n", "figure (median)", "value", "floor", "floor value");
        auto* dlg = new tolvo_serial_sampleDlg(nullptr);
        dlg->Show(true);
        Settle();
        static_cast<wxSpinCtrl*>(dlg->FindWindow(ID_SPNCOMPORT))->SetValue(kCom);
        Click(dlg, ID_BTNCONN);
        if (PortNum != kCom - 1) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        BenchSend(dlg, pty, 300);
        BenchRead(dlg, pty, 20);
        // The dialog goes first, as BenchTable opens and closes the same table entry itself.
        dlg->Close();
        Settle();
        status = BenchTable(pty);
    }
    wxEntryCleanup();
    return status;
}
