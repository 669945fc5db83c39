// SPDX-License-Identifier: MIT
// The dialog under test, a pty standing in for the module on COM 100, and the
// module's side of "Lesen".
#ifndef TOLVO_TEST_DIALOG_FIXTURE_H
#define TOLVO_TEST_DIALOG_FIXTURE_H

#include "ComTools.h"
#include "device_names.h"
#include "gui_support.h"
#include "pty_pair.h"
#include "tolvo_serial_sampleDlg.h"
#include "win32_serial.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/checkbox.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace dialog_test {

inline constexpr int kCom = 100;        // points at the pty
inline constexpr int kOtherCom = 101;   // a second pty where a test needs one
inline constexpr int kMissingCom = 42;  // points at a node that does not exist
inline const wxString kOk = wxT("*** ok ***");
inline const wxString kCannotOpen = wxT("Kann Port nicht \u00F6ffnen");
inline const wxString kNoData = wxT("Keine Daten!");

// The layout's pixels at this run's text resolution (GDK_DPI_SCALE, large
// text): the fixed layout grows by resolution / 96.
inline int AtScale(int pixels) {
    static const double scale = [] {
        const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
        return dpi > 0 ? dpi / 96.0 : 1.0;
    }();
    return pixels <= 0 ? pixels : wxRound(pixels * scale);
}

inline const int kCheckBoxes[8] = {ID_CBB0, ID_CBB1, ID_CBB2, ID_CBB3, ID_CBB4, ID_CBB5, ID_CBB6, ID_CBB7};

// True while our own exclusive open of COM n would be refused: someone holds it.
inline bool Held(int com) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", com);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    CloseHandle(h);
    return false;
}

inline bool NoPortOpen() {
    for (unsigned int i = 0; i < 128; ++i)
        if (ComClose(i) != 0) return false;  // closing a closed port changes nothing
    return true;
}

// The module's side of "Lesen": answers the request 'I' CR with `reply`.
class Responder {
public:
    Responder(PtyPair& pty, std::string reply) : pty_(pty), reply_(std::move(reply)), thread_([this] { Run(); }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    std::string received() {
        while (!done_ && !timedOut_) std::this_thread::yield();
        return received_;
    }

private:
    void Run() {
        const auto start = std::chrono::steady_clock::now();
        while (!stop_ && !done_) {
            received_ += pty_.Receive(SIZE_MAX, 5);
            if (received_.find("I\r") != std::string::npos) {
                pty_.Send(reply_);
                done_ = true;
            }
            if (ElapsedMs(start) > 30000) timedOut_ = true;
        }
    }
    PtyPair& pty_;
    std::string reply_;
    std::string received_;
    std::atomic<bool> stop_{false}, done_{false}, timedOut_{false};
    std::thread thread_;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
        serial::tty::OverrideDevicePath(kMissingCom, "/tmp/tolvo-test-no-such-node");
        dlg = new tolvo_serial_sampleDlg(nullptr);
        dlg->Show(true);
        Settle();
    }
    void TearDown() override {
        if (IsTopLevel(dlg)) dlg->Close(true);
        Settle();
        if (PortNum != -1) ComClose(PortNum);
        ComExit();
        ComInit();
        for (int com : {kCom, kOtherCom, kMissingCom}) serial::tty::OverrideDevicePath(com, nullptr);
    }

    template <class T>
    T* Get(int id) {
        // Checked before the cast: wxDynamicCast downcasts first, which UBSan rightly rejects.
        wxWindow* w = dlg->FindWindow(id);
        EXPECT_TRUE(w && w->IsKindOf(wxCLASSINFO(T))) << id;
        return w && w->IsKindOf(wxCLASSINFO(T)) ? static_cast<T*>(w) : nullptr;
    }
    wxString Status() { return Get<wxStaticText>(ID_LBLCOMSTAT)->GetLabel(); }
    wxString ReadText() { return Get<wxTextCtrl>(ID_EDREAD)->GetValue(); }
    void Connect(int com) {
        Get<wxSpinCtrl>(ID_SPNCOMPORT)->SetValue(com);
        Click(dlg, ID_BTNCONN);
        WaitActionEnded();
    }
    // A network port's actions (its open, "Lesen", "Senden") run on a thread
    // of their own; the window hears of an action's end as an event, and
    // gives the buttons back then. A tty's have ended with the click.
    bool WaitActionEnded() {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            // What the toolkit's idle handler does in the program: the
            // events that threads queued are handled here too.
            wxTheApp->ProcessPendingEvents();
            Settle();
            if (Get<wxButton>(ID_BTNCONN)->IsEnabled()) return true;
            if (ElapsedMs(start) > 90000) {
                ADD_FAILURE() << "the action did not end";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void SetChecks(bool letterI, unsigned bits) {
        Get<wxCheckBox>(ID_CBI)->SetValue(letterI);
        for (int k = 0; k < 8; ++k) Get<wxCheckBox>(kCheckBoxes[k])->SetValue((bits >> k) & 1);
    }
    // "Lesen" with the module answering `reply`; returns what was shown.
    wxString ReadWithReply(const std::string& reply) {
        // Without a port no request goes out: said at once, not after the
        // module's wait for it.
        if (PortNum == -1) {
            ADD_FAILURE() << "no port is open (status \"" << Status().utf8_str().data() << "\")";
            return wxString();
        }
        Responder module(pty, reply);
        Click(dlg, ID_BTNINBYTE);
        EXPECT_EQ("I\r", module.received());
        WaitActionEnded();
        return ReadText();
    }
    // Waits until bytes the far end sent have reached the port's input queue
    // (the pty hands them on in the background); the limit is for a loaded
    // machine under the sanitizers.
    void WaitQueued(int atLeast) {
        if (PortNum == -1) {
            ADD_FAILURE() << "no port is open: nothing reaches its input queue";
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        while (ComGetReadCount(PortNum) < atLeast && ElapsedMs(start) < 30000) {
        }
    }

    PtyPair pty;
    tolvo_serial_sampleDlg* dlg = nullptr;
};

}  // namespace dialog_test

#endif
