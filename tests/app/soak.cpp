// SPDX-License-Identifier: MIT
// A soak of the real program: its application class starts the dialog, and
// random clicks and settings run against a pty far end that answers, answers
// late, stays silent, babbles, sends 100 KB bursts, stops reading, hangs up
// and comes back, or is held by another process. Every frame on the line is
// checked against the controls at its click, every reply against what the far
// end sent after its click; stderr, toolkit warnings, descriptors and RSS are
// watched. Prints the counts; exits 1 on any fault. On a Wayland compositor
// that offers no seat (weston's headless backend), GTK itself complains each
// time it looks up the keyboard's modifiers (at its start-up, and when a text
// field goes); those lines alone are let pass there, and only there.
// Usage: soak SECONDS   (SOAK_SEED=n repeats a run)
#include "ComTools.h"
#include "device_names.h"
#include "gui_support.h"
#include "port_holder.h"
#include "write_log.h"
#include "pty_pair.h"
#include "tolvo_serial_sampleApp.h"
#include "tolvo_serial_sampleDlg.h"
#include "win32_serial.h"

#include <gtk/gtk.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/log.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCom = 100;
constexpr int kMissingCom = 42;
// The dialog waits this long after "I" CR before it reads the reply.
constexpr long kReplyWaitMs = 100;

std::atomic<int> toolkitComplaints{0};
// GTK's own complaints about a seat that is not there, counted apart.
std::atomic<int> seatComplaints{0};
constexpr const char* kNoSeatMessage = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed";

bool NoSeatComplaint(const char* domain, const char* message) {
    return domain && message && std::strcmp(domain, "Gdk") == 0 && std::strcmp(message, kNoSeatMessage) == 0;
}

// AddressSanitizer keeps freed memory in quarantine (256 MB by default), so
// RSS says nothing about leaks there; LeakSanitizer reports them at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

enum class Mode { Answer, Late, Silent, Babble, Deaf };
const char* const kModeNames[] = {"answer", "late", "silent", "babble", "deaf"};

// The module's end of the line. Reads what the dialog sends (unless deaf),
// answers input requests as its mode says, and keeps every byte it ever sent
// with the time its write() returned.
class FarEnd {
public:
    FarEnd() : thread_([this] { Run(); }) {}
    ~FarEnd() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return pty_.ok(); }
    const std::string& path() const { return pty_.slavePath(); }

    void SetMode(Mode m) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == Mode::Deaf && m != Mode::Deaf) {
            // What came while not listening is not checked: drop it, partial frames too.
            tcflush(pty_.master(), TCIFLUSH);
            rx_.clear();
            token_.clear();
        }
        mode_ = m;
    }
    Mode mode() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mode_;
    }
    void Burst() { burst_ = true; }
    void HangUp() {
        std::lock_guard<std::mutex> lock(mutex_);
        pty_.CloseMaster();
    }

    // Waits for `n` bytes the dialog sent, up to 1 s; returns them (fewer on a time-out).
    std::string Take(size_t n) {
        const auto start = Clock::now();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (rx_.size() >= n || ElapsedMs(start) > 1000) {
                    std::string got = rx_.substr(0, std::min(n, rx_.size()));
                    rx_.erase(0, got.size());
                    return got;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Whatever arrived beyond what was taken: it should be nothing.
    std::string Extra() {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(mutex_);
        std::string extra;
        extra.swap(rx_);
        return extra;
    }

    // Bytes whose write() had returned before t: a reply may not start in them.
    size_t AcceptedBefore(Clock::time_point t) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(writes_.AcceptedBefore(t));
    }
    // Where `shown` lies in what was sent, searching from `from`; npos if not there.
    size_t Find(const std::string& shown, size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.find(shown, from);
    }
    std::string LastReply() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastReply_;
    }
    // A burst on its way holds up every answer behind it.
    bool Busy() const { return busy_ || burst_; }
    size_t BytesSent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.size();
    }

private:
    void Send(const std::string& data) {
        size_t done = 0;
        const auto start = Clock::now();
        while (done < data.size() && !stop_ && ElapsedMs(start) < 2000) {
            ssize_t w;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pty_.master() < 0) return;
                w = write(pty_.master(), data.data() + done, data.size() - done);
                if (w > 0) {
                    sent_.append(data, done, static_cast<size_t>(w));
                    writes_.Record(sent_.size(), Clock::now());
                    done += static_cast<size_t>(w);
                    continue;
                }
            }
            ReadSome();  // keep listening while the dialog does not read
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void ReadSome() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == Mode::Deaf || pty_.master() < 0) return;
        char buf[4096];
        for (;;) {
            const ssize_t r = read(pty_.master(), buf, sizeof buf);
            if (r <= 0) break;
            rx_.append(buf, static_cast<size_t>(r));
            // Frames end with CR; a frame that is just "I" is an input request.
            for (ssize_t i = 0; i < r; ++i) {
                if (buf[i] != '\r') {
                    token_ += buf[i];
                    continue;
                }
                if (token_ == "I") ++requests_;
                token_.clear();
            }
        }
    }

    void Run() {
        unsigned seq = 0;
        Clock::time_point lateAt{};
        bool lateDue = false;
        while (!stop_) {
            ReadSome();
            Mode mode;
            bool request = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                mode = mode_;
                request = requests_ > 0;
                requests_ = 0;
            }
            char record[32];
            if (request && mode == Mode::Answer) {
                std::snprintf(record, sizeof record, "R%06u\r", seq++ % 1000000u);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lastReply_ = record;
                }
                Send(record);
            } else if (request && mode == Mode::Late) {
                lateAt = Clock::now() + std::chrono::milliseconds(150);
                lateDue = true;
            }
            if (lateDue && Clock::now() >= lateAt) {
                lateDue = false;
                std::snprintf(record, sizeof record, "L%06u\r", seq++ % 1000000u);
                Send(record);
            }
            if (mode == Mode::Babble) {
                std::snprintf(record, sizeof record, "b%07u;", seq++ % 10000000u);
                Send(record);
            }
            if (burst_.exchange(false)) {
                std::string burst;
                for (int i = 0; i < 100 * 1024 / 9; ++i) {
                    std::snprintf(record, sizeof record, "B%07u;", seq++ % 10000000u);
                    burst += record;
                }
                busy_ = true;
                Send(burst);
                busy_ = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(mode == Mode::Babble ? 2 : 1));
        }
    }

    PtyPair pty_;
    std::mutex mutex_;
    Mode mode_ = Mode::Answer;
    std::string rx_, token_, sent_, lastReply_;
    int requests_ = 0;
    WriteLog writes_;
    std::atomic<bool> stop_{false}, burst_{false}, busy_{false};
    std::thread thread_;
};

long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Counts {
    long actions = 0, frames = 0, badFrames = 0, unchecked = 0, requests = 0, badRequests = 0;
    long replies = 0, stale = 0, foreign = 0, wrongReply = 0, tooLong = 0, noData = 0, lateAnswers = 0;
    long reconnects = 0, badConnects = 0, refusedHeld = 0, hangups = 0, bursts = 0, extraBytes = 0;
    long longestClickMs = 0, longestLesenMs = 0;
    long fdStart = 0, fdEnd = 0, rssStart = 0, rssMax = 0, rssEnd = 0;
};

void Count(const char* domain, GLogLevelFlags level, const char* message) {
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
    if (level & G_LOG_LEVEL_CRITICAL && NoSeatComplaint(domain, message))
        ++seatComplaints;
    else
        ++toolkitComplaints;
}
// GLib's default handler passes the message on to the writer below, which
// counts it: counted here too, each would count twice.
void Complain(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    g_log_default_handler(domain, level, message, nullptr);
}
GLogWriterOutput ComplainStructured(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    const char *domain = nullptr, *message = nullptr;
    for (gsize i = 0; i < n; ++i) {
        // (a length of -1 is a string ended by its zero)
        if (fields[i].length != -1) continue;
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
    }
    Count(domain, level, message);
    return g_log_writer_default(level, fields, n, nullptr);
}

// What the program printed, less GTK's lines about the missing seat (each
// with the empty line g_log puts before it) where the display has no seat.
std::string Unexcused(const std::string& printed, bool seatless) {
    if (!seatless) return printed;
    std::vector<std::string> kept;
    std::size_t from = 0;
    while (from < printed.size()) {
        std::size_t end = printed.find('\n', from);
        end = end == std::string::npos ? printed.size() : end + 1;
        std::string line = printed.substr(from, end - from);
        from = end;
        if (line.find("Gdk-CRITICAL **: ") != std::string::npos &&
            line.size() > std::strlen(kNoSeatMessage) + 1 &&
            line.compare(line.size() - std::strlen(kNoSeatMessage) - 1, std::string::npos,
                         std::string(kNoSeatMessage) + "\n") == 0) {
            if (!kept.empty() && kept.back() == "\n") kept.pop_back();
            continue;
        }
        kept.push_back(line);
    }
    std::string rest;
    for (const std::string& line : kept) rest += line;
    return rest;
}
void CountAssert(const wxString& file, int line, const wxString&, const wxString& cond, const wxString&) {
    ++toolkitComplaints;
    std::fprintf(stderr, "wx assert %s:%d %s\n", file.utf8_str().data(), line, cond.utf8_str().data());
}

class Soak {
public:
    Soak(wxWindow* dlg, unsigned seed) : dlg_(dlg), rng_(seed) {}

    void Run(long seconds) {
        far_ = std::make_unique<FarEnd>();
        serial::tty::OverrideDevicePath(kCom, far_->path().c_str());
        serial::tty::OverrideDevicePath(kMissingCom, "/tmp/tolvo-soak-no-such-node");
        c.fdStart = CountOpenFds();
        c.rssStart = c.rssMax = RssKb();
        Connect();
        const auto start = Clock::now();
        auto lastSample = start;
        while (ElapsedMs(start) < seconds * 1000) {
            Step();
            Settle();
            if (ElapsedMs(lastSample) > 1000) {
                lastSample = Clock::now();
                c.rssMax = std::max(c.rssMax, RssKb());
            }
        }
        c.rssEnd = RssKb();
    }
    void Finish() {
        far_.reset();
        serial::tty::OverrideDevicePath(kCom, nullptr);
        serial::tty::OverrideDevicePath(kMissingCom, nullptr);
    }
    Counts c;

private:
    template <class T>
    T* Get(int id) {
        return static_cast<T*>(dlg_->FindWindow(id));
    }
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    long TimedClick(int id) {
        const auto t = Clock::now();
        Click(dlg_, id);
        const long ms = static_cast<long>(ElapsedMs(t));
        c.longestClickMs = std::max(c.longestClickMs, ms);
        return ms;
    }

    void Connect() {
        Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(kCom);
        TimedClick(ID_BTNCONN);
        connected_ = Get<wxStaticText>(ID_LBLCOMSTAT)->GetLabel() == wxT("*** ok ***");
        if (!connected_) ++c.badConnects;
        ++c.reconnects;
    }

    bool Listening() { return connected_ && alive_ && far_->mode() != Mode::Deaf; }

    // What went out must be exactly `want`, and nothing more.
    void ExpectOnLine(const std::string& want, long& count, long& bad) {
        if (!connected_) {
            c.extraBytes += static_cast<long>(far_->Extra().size());
            return;
        }
        if (!Listening()) {
            ++c.unchecked;
            return;
        }
        ++count;
        if (far_->Take(want.size()) != want) ++bad;
        c.extraBytes += static_cast<long>(far_->Extra().size());
    }

    static char Nibble(unsigned v) { return static_cast<char>(0x40 + (v & 0x0F)); }

    void SendByte() {
        const bool letterI = Get<wxCheckBox>(ID_CBI)->GetValue();
        const int ids[8] = {ID_CBB0, ID_CBB1, ID_CBB2, ID_CBB3, ID_CBB4, ID_CBB5, ID_CBB6, ID_CBB7};
        unsigned v = 0;
        for (int k = 0; k < 8; ++k)
            if (Get<wxCheckBox>(ids[k])->GetValue()) v |= 1u << k;
        TimedClick(ID_BTNOUTBYTE);
        ExpectOnLine({letterI ? 'I' : 'O', Nibble(v >> 4), Nibble(v), '\r'}, c.frames, c.badFrames);
    }

    void SendBit() {
        const int n = Get<wxSpinCtrl>(ID_SPNOUTBIT)->GetValue();
        const unsigned v = 1u << n;
        TimedClick(ID_BTNOUTBIT);
        ExpectOnLine({'I', Nibble(v >> 4), Nibble(v), '\r'}, c.frames, c.badFrames);
    }

    void Lesen() {
        wxTextCtrl* ed = Get<wxTextCtrl>(ID_EDREAD);
        const wxString before = ed->GetValue();
        const Mode mode = far_->mode();
        const bool busy = far_->Busy();
        const size_t sentBefore = far_->BytesSent();
        const auto clicked = Clock::now();
        const long ms = TimedClick(ID_BTNINBYTE);
        c.longestLesenMs = std::max(c.longestLesenMs, ms);
        const wxString text = ed->GetValue();
        if (!connected_) {
            if (text != before) ++c.foreign;  // not connected: the field must stay
            c.extraBytes += static_cast<long>(far_->Extra().size());
            return;
        }
        ExpectOnLine("I\r", c.requests, c.badRequests);
        if (text == wxT("Keine Daten!")) {
            ++c.noData;
            // An answering module was not heard, if its answer was on the line
            // before the dialog's wait of 100 ms after the click had even begun
            // to run out. Later the thread playing it was late (a loaded machine
            // delays it past 100 ms): the dialog rightly saw nothing.
            if (mode == Mode::Answer && alive_ && !busy) {
                if (far_->AcceptedBefore(clicked + std::chrono::milliseconds(kReplyWaitMs)) > sentBefore)
                    ++c.wrongReply;
                else
                    ++c.lateAnswers;
            }
            return;
        }
        ++c.replies;
        const std::string shown(text.mb_str(wxConvISO8859_1));
        if (shown.size() > 1023) ++c.tooLong;
        const size_t fresh = far_->AcceptedBefore(clicked);
        if (far_->Find(shown, fresh) != std::string::npos) {
            // In a quiet line with an answering module the reply is exactly the answer.
            if (mode == Mode::Answer && far_->BytesSent() - sentBefore == 8 && shown != far_->LastReply())
                ++c.wrongReply;
        } else if (far_->Find(shown, 0) != std::string::npos) {
            ++c.stale;
            std::fprintf(stderr, "STALE reply (%zu bytes) in mode %s\n", shown.size(),
                         kModeNames[static_cast<int>(mode)]);
        } else {
            ++c.foreign;
            std::fprintf(stderr, "FOREIGN reply '%s'\n", shown.substr(0, 40).c_str());
        }
    }

    void Step() {
        ++c.actions;
        switch (Pick(20)) {
            case 0: case 1: case 2:
                Get<wxCheckBox>(ID_CBI)->SetValue(Pick(2));
                break;
            case 3: case 4: case 5: {
                const int ids[8] = {ID_CBB0, ID_CBB1, ID_CBB2, ID_CBB3, ID_CBB4, ID_CBB5, ID_CBB6, ID_CBB7};
                Get<wxCheckBox>(ids[Pick(8)])->SetValue(Pick(2));
                break;
            }
            case 6:
                Get<wxSpinCtrl>(ID_SPNOUTBIT)->SetValue(Pick(8));
                break;
            case 7: case 8: case 9:
                SendByte();
                break;
            case 10: case 11: case 12:
                SendBit();
                break;
            case 13: case 14: case 15:
                Lesen();
                break;
            case 16:
                far_->SetMode(static_cast<Mode>(Pick(5)));
                break;
            case 17:
                if (Pick(4) == 0) {
                    far_->Burst();
                    ++c.bursts;
                } else {
                    Connect();
                }
                break;
            case 18:
                if (Pick(3) == 0) HangUpAndComeBack();
                break;
            case 19:
                if (Pick(3) == 0) HeldByAnother();
                break;
        }
    }

    // The far end goes away; clicks meanwhile must end quickly; then a new
    // device appears under the same name and "Verbinden" takes it.
    void HangUpAndComeBack() {
        ++c.hangups;
        far_->HangUp();
        alive_ = false;
        for (int i = 0; i < 3; ++i) {
            switch (Pick(3)) {
                case 0: SendByte(); break;
                case 1: SendBit(); break;
                case 2: Lesen(); break;
            }
        }
        auto fresh = std::make_unique<FarEnd>();
        serial::tty::OverrideDevicePath(kCom, fresh->path().c_str());
        Connect();  // gives up the dead port, takes the new one
        far_ = std::move(fresh);
        alive_ = true;
    }

    // Another process holds the port: "Verbinden" must be refused until it lets go.
    void HeldByAnother() {
        Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(kMissingCom);
        TimedClick(ID_BTNCONN);  // lets go of the port
        PortHolder holder(PortHolder::Kind::OurLayer, "\\\\.\\COM100", far_->path());
        if (!holder.holding()) {
            ++c.badConnects;
            Connect();
            return;
        }
        Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(kCom);
        TimedClick(ID_BTNCONN);
        if (Get<wxStaticText>(ID_LBLCOMSTAT)->GetLabel() == wxT("*** ok ***"))
            ++c.badConnects;
        else
            ++c.refusedHeld;
        holder.Stop();
        Connect();
    }

    wxWindow* dlg_;
    std::mt19937 rng_;
    std::unique_ptr<FarEnd> far_;
    bool connected_ = false, alive_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::atol(argv[1]) : 60;
    const char* seedText = std::getenv("SOAK_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                   : static_cast<unsigned>(std::random_device{}());
    // What the program prints goes to a file, to be counted at the end.
    char errPath[] = "/tmp/tolvo-soak-stderr-XXXXXX";
    const int errFd = mkstemp(errPath);
    const int realErr = dup(2);
    // Kept if the program dies, so a sanitizer's report can still be read.
    std::fprintf(stderr, "soak: the program's stderr goes to %s\n", errPath);
    dup2(errFd, 2);

    wxSetAssertHandler(CountAssert);
    g_log_set_default_handler(Complain, nullptr);
    g_log_set_writer_func(ComplainStructured, nullptr, nullptr);
    wxApp::SetInstance(new tolvo_serial_sampleDlgApp);
    if (!wxEntryStart(argc, argv)) {
        dup2(realErr, 2);
        std::fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 1;
    }
    // Asked of GDK itself, so that the lines are let pass only where it has no seat.
    const bool seatless = gdk_display_get_default_seat(gdk_display_get_default()) == nullptr;
    Counts c;
    bool portFreed = false;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        wxTheApp->CallOnInit();  // the program's own start-up: creates and shows the dialog
        Settle();
        wxWindow* dlg = wxTheApp->GetTopWindow();
        Soak soak(dlg, seed);
        soak.Run(seconds);
        dlg->Close();  // as the close box does
        Settle();
        portFreed = PortNum == -1 || ComClose(PortNum) == 0;
        for (unsigned i = 0; i < 128; ++i) portFreed = portFreed && ComClose(i) == 0;
        soak.Finish();
        c = soak.c;
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    c.fdEnd = CountOpenFds();

    fflush(stderr);
    dup2(realErr, 2);
    std::string printed;
    lseek(errFd, 0, SEEK_SET);
    char buf[4096];
    ssize_t r;
    while ((r = read(errFd, buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(r));
    close(errFd);
    unlink(errPath);
    if (!printed.empty()) {
        std::fprintf(stderr, "--- what the program printed\n");
        (void)!write(2, printed.data(), printed.size());
    }
    const long errBytes = static_cast<long>(Unexcused(printed, seatless).size());
    const int complaints = toolkitComplaints + (seatless ? 0 : seatComplaints.load());

    const bool ok = c.badFrames == 0 && c.badRequests == 0 && c.stale == 0 && c.foreign == 0 &&
                    c.wrongReply == 0 && c.tooLong == 0 && c.badConnects == 0 && c.extraBytes == 0 &&
                    errBytes == 0 && complaints == 0 && c.fdEnd <= c.fdStart && portFreed &&
                    c.longestLesenMs < 1000 && (kSanitized || c.rssEnd - c.rssStart < 50 * 1024);
    std::printf("soak of %ld s, seed %u\n", seconds, seed);
    std::printf("%-34s %8ld\n", "actions", c.actions);
    std::printf("%-34s %8ld   malformed %ld\n", "frames checked", c.frames, c.badFrames);
    std::printf("%-34s %8ld   malformed %ld\n", "input requests checked", c.requests, c.badRequests);
    std::printf("%-34s %8ld\n", "frames unchecked (far end deaf)", c.unchecked);
    std::printf("%-34s %8ld   stale %ld   foreign %ld   over 1023 bytes %ld\n", "replies shown", c.replies,
                c.stale, c.foreign, c.tooLong);
    std::printf("%-34s %8ld   answers missed or wrong %ld   answered too late %ld\n", "Keine Daten!", c.noData,
                c.wrongReply, c.lateAnswers);
    std::printf("%-34s %8ld   refused while held %ld   failed %ld\n", "connects", c.reconnects, c.refusedHeld,
                c.badConnects);
    std::printf("%-34s %8ld   bursts %ld\n", "hang-ups", c.hangups, c.bursts);
    std::printf("%-34s %8ld\n", "bytes sent unasked", c.extraBytes);
    std::printf("%-34s %8ld ms (Lesen %ld ms)\n", "longest click", c.longestClickMs, c.longestLesenMs);
    std::printf("%-34s %8ld -> %ld\n", "open descriptors", c.fdStart, c.fdEnd);
    std::printf("%-34s %8ld -> %ld (max %ld)%s\n", "RSS kB", c.rssStart, c.rssEnd, c.rssMax,
                kSanitized ? ", not judged under AddressSanitizer" : "");
    std::printf("%-34s %8ld   toolkit warnings %d   port freed at close: %s\n", "stderr bytes", errBytes,
                complaints, portFreed ? "yes" : "no");
    if (seatless)
        std::printf("%-34s %8d   (GTK's, let pass: the display has no seat)\n", "keyboard lookups without a seat",
                    seatComplaints.load());
    std::printf("soak %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
