// SPDX-License-Identifier: MIT
// The real dialog on a real driver, run inside the test guest under Xvfb:
// its application class starts it, and the buttons are pressed as the
// toolkit reports a press. Prints what the dialog showed, one "key value" per
// line, for the guest script to check against the far end's log.
//   guest_dialog COM SHOT [replug [NODE]]
// SHOT: where to save a screenshot of the screen after "Lesen". With
// "replug", the host unplugs the adapter and plugs it back while the dialog
// holds the port, and the dialog connects again. The adapter is gone while
// no ttyUSB node is left, or, with NODE (its COM link, where other adapters
// stay plugged in), while NODE is gone.
#include "ComTools.h"
#include "gui_support.h"
#include "tolvo_serial_sampleApp.h"
#include "tolvo_serial_sampleDlg.h"

#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/log.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
int gComplaints = 0;

void CountAssert(const wxString& file, int line, const wxString&, const wxString& cond, const wxString&) {
    std::fprintf(stderr, "wx assert %s:%d %s\n", file.utf8_str().data(), line, cond.utf8_str().data());
    ++gComplaints;
}

template <typename T>
T* Get(wxWindow* dlg, int id) {
    return static_cast<T*>(dlg->FindWindow(id));
}

std::string Shown(const wxString& text) {
    std::string out;
    for (wxUniChar c : text) {
        if (c == '\r') out += "<CR>";
        else out += static_cast<char>(c.GetValue());
    }
    return out;
}

long TimedClick(wxWindow* dlg, int id) {
    const auto start = Clock::now();
    Click(dlg, id);
    Settle();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void Say(const char* key, const std::string& value) {
    std::printf("%s %s\n", key, value.c_str());
    std::fflush(stdout);
}

void Connect(wxWindow* dlg, int com, const char* key) {
    Get<wxSpinCtrl>(dlg, ID_SPNCOMPORT)->SetValue(com);
    TimedClick(dlg, ID_BTNCONN);
    Say(key, Get<wxStaticText>(dlg, ID_LBLCOMSTAT)->GetLabel().ToStdString(wxConvISO8859_1));
}

// "Lesen"; under emulation the far end may be late, so up to three presses,
// each shown.
void Read(wxWindow* dlg, const char* key) {
    for (int i = 0; i < 3; ++i) {
        TimedClick(dlg, ID_BTNINBYTE);
        const std::string shown = Shown(Get<wxTextCtrl>(dlg, ID_EDREAD)->GetValue());
        Say(key, shown);
        if (shown != "Keine Daten!") return;
    }
}

void SendBoth(wxWindow* dlg) {
    // "Eingang", bits 7 and 0: I H A CR; then bit 5 alone: I B @ CR.
    Get<wxCheckBox>(dlg, ID_CBI)->SetValue(true);
    Get<wxCheckBox>(dlg, ID_CBB7)->SetValue(true);
    Get<wxCheckBox>(dlg, ID_CBB0)->SetValue(true);
    TimedClick(dlg, ID_BTNOUTBYTE);
    Get<wxSpinCtrl>(dlg, ID_SPNOUTBIT)->SetValue(5);
    TimedClick(dlg, ID_BTNOUTBIT);
    Say("sent", "IHA IB@");
}

bool AnyNode(const char* prefix) {
    DIR* d = opendir("/dev");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) found = found || std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0;
    closedir(d);
    return found;
}

// A ttyUSB node that a plain open takes: its device is ready.
bool NodeOpens() {
    DIR* d = opendir("/dev");
    if (!d) return false;
    bool opens = false;
    while (dirent* e = readdir(d)) {
        if (opens || std::strncmp(e->d_name, "ttyUSB", 6) != 0) continue;
        const std::string node = std::string("/dev/") + e->d_name;
        const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        opens = fd >= 0;
    }
    closedir(d);
    return opens;
}

const char* gNode = nullptr;  // the adapter's own node, where it is not the only one

bool Opens(const char* node) {
    const int fd = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

bool Gone() { return gNode ? access(gNode, F_OK) != 0 : !AnyNode("ttyUSB"); }
bool Back() { return gNode ? Opens(gNode) : NodeOpens(); }

bool WaitNodes(bool present, int ms) {
    const auto start = Clock::now();
    while (present ? !Back() : !Gone()) {
        if (Clock::now() - start > std::chrono::milliseconds(ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Settle();
    }
    return true;
}

void Replug(wxWindow* dlg, int com) {
    Say("@@unplug", "now");
    if (!WaitNodes(false, 60000)) {
        Say("unplugged", "no");
        return;
    }
    // The dead port: every button returns at once.
    long slowest = 0;
    for (int id : {ID_BTNINBYTE, ID_BTNOUTBYTE, ID_BTNOUTBIT}) slowest = std::max(slowest, TimedClick(dlg, id));
    Say("dead-clicks-slowest-ms", std::to_string(slowest));
    Say("@@replug", "now");
    if (!WaitNodes(true, 60000)) {
        Say("replugged", "no");
        return;
    }
    Connect(dlg, com, "status-after-replug");
    Read(dlg, "read-after-replug");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int com = std::atoi(argv[1]);
    const char* shot = argv[2];
    const bool replug = argc > 3 && std::strcmp(argv[3], "replug") == 0;
    if (replug && argc > 4) gNode = argv[4];
    wxSetAssertHandler(CountAssert);
    wxApp::SetInstance(new tolvo_serial_sampleDlgApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 1;
    }
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        wxTheApp->CallOnInit();
        Settle();
        wxWindow* dlg = wxTheApp->GetTopWindow();
        Connect(dlg, com, "status");
        SendBoth(dlg);
        Read(dlg, "read");
        Settle();
        const std::string cmd = std::string("import -window root '") + shot + "' 2>/dev/null";
        Say("screenshot", std::system(cmd.c_str()) == 0 ? shot : "failed");
        if (replug) Replug(dlg, com);
        dlg->Close();  // as the close box does
        Settle();
        int stillOpen = 0;
        for (unsigned i = 0; i < 128; ++i) stillOpen += ComClose(i);
        Say("closed", stillOpen == 0 ? "port freed" : "port left open");
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    Say("complaints", std::to_string(gComplaints));
    return 0;
}
