// SPDX-License-Identifier: MIT
#include "tolvo_serial_sampleDlg.h"

#include "ComTools.h"
#include "ModuleActions.h"
#include "accessible_names.h"
#include "fixed_size.h"

#include <wx/spinctrl.h>
#include <wx/statline.h>

namespace {

// Maps each byte to the character of the same value, whatever the locale, so umlauts can be
// written as escapes in ASCII source.
wxString Latin1(const char* text) { return wxString::From8BitData(text); }

// What the status shows at start, and again while an action on a network
// port runs: nothing is told of a port until that action ends.
const wxChar* const kNeutralStatus = wxT("_");

}  // namespace

BEGIN_EVENT_TABLE(tolvo_serial_sampleDlg, wxDialog)
    EVT_CLOSE(tolvo_serial_sampleDlg::OnClose)
    EVT_BUTTON(ID_BTNINBYTE, tolvo_serial_sampleDlg::btnInByteClick)
    EVT_BUTTON(ID_BTNOUTBYTE, tolvo_serial_sampleDlg::btnOutByteClick)
    EVT_BUTTON(ID_BTNCONN, tolvo_serial_sampleDlg::btnConnClick)
    EVT_BUTTON(ID_BTNOUTBIT, tolvo_serial_sampleDlg::btnOutbitClick1)
    EVT_THREAD(ID_ACTIONENDED, tolvo_serial_sampleDlg::OnActionEnded)
END_EVENT_TABLE()

tolvo_serial_sampleDlg::tolvo_serial_sampleDlg(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& pos, const wxSize& size, long style)
    : wxDialog() {
    // The default base constructor makes no window yet; Create does, so the style is in place
    // before GTK styles anything.
    UseDesignStyle();
    Create(parent, id, title, pos, size, style);
    CreateGUIControls();
}

// An action's thread, if one still runs, is stopped by the worker's own destructor.
tolvo_serial_sampleDlg::~tolvo_serial_sampleDlg() {}

void tolvo_serial_sampleDlg::CreateGUIControls() {
    SetTitle(wxT("tolvo_serial_sample"));
    SetIcon(wxNullIcon);
    SetSize(wxRect(LayoutPoint(this, 8, 8), LayoutSize(this, 320, 334)));
    Center();
    PrepareFixedLayout(this);

    cbI = new wxCheckBox(this, ID_CBI, wxT("Eingang"), LayoutPoint(this, 116, 193), LayoutSize(this, 64, 17), 0,
                         wxDefaultValidator, wxT("cbI"));
    edRead = new wxTextCtrl(this, ID_EDREAD, wxT(""), LayoutPoint(this, 17, 262), LayoutSize(this, 171, 21), wxHSCROLL,
                            wxDefaultValidator, wxT("edRead"));
    btnInByte = new wxButton(this, ID_BTNINBYTE, wxT("Lesen"), LayoutPoint(this, 193, 261), LayoutSize(this, 75, 25), 0,
                             wxDefaultValidator, wxT("btnInByte"));
    lnLower = new wxStaticLine(this, ID_LNLOWER, LayoutPoint(this, 17, 242), LayoutSize(this, 276, -1), wxLI_HORIZONTAL,
                               wxT("staticText"));
    btnOutByte = new wxButton(this, ID_BTNOUTBYTE, wxT("Senden"), LayoutPoint(this, 192, 189), LayoutSize(this, 75, 25),
                              0, wxDefaultValidator, wxT("btnOutByte"));
    cbB0 = new wxCheckBox(this, ID_CBB0, wxT("0"), LayoutPoint(this, 72, 217), LayoutSize(this, 33, 17), 0,
                          wxDefaultValidator, wxT("cbB0"));
    cbB1 = new wxCheckBox(this, ID_CBB1, wxT("1"), LayoutPoint(this, 72, 200), LayoutSize(this, 37, 17), 0,
                          wxDefaultValidator, wxT("cbB1"));
    cbB2 = new wxCheckBox(this, ID_CBB2, wxT("2"), LayoutPoint(this, 72, 184), LayoutSize(this, 39, 17), 0,
                          wxDefaultValidator, wxT("cbB2"));
    lnUpper = new wxStaticLine(this, ID_LNUPPER, LayoutPoint(this, 22, 151), LayoutSize(this, 269, -1), wxLI_HORIZONTAL,
                               wxT("staticText"));
    WxStaticText1 = new wxStaticText(this, ID_WXSTATICTEXT1, wxT("Ausgangs-Bit"), LayoutPoint(this, 30, 123),
                                     wxDefaultSize, 0, wxT("WxStaticText1"));
    cbB3 = new wxCheckBox(this, ID_CBB3, wxT("3"), LayoutPoint(this, 72, 168), LayoutSize(this, 39, 17), 0,
                          wxDefaultValidator, wxT("cbB3"));
    cbB4 = new wxCheckBox(this, ID_CBB4, wxT("4"), LayoutPoint(this, 24, 217), LayoutSize(this, 30, 17), 0,
                          wxDefaultValidator, wxT("cbB4"));
    cbB5 = new wxCheckBox(this, ID_CBB5, wxT("5"), LayoutPoint(this, 24, 200), LayoutSize(this, 30, 17), 0,
                          wxDefaultValidator, wxT("cbB5"));
    cbB6 = new wxCheckBox(this, ID_CBB6, wxT("6"), LayoutPoint(this, 24, 184), LayoutSize(this, 30, 17), 0,
                          wxDefaultValidator, wxT("cbB6"));
    cbB7 = new wxCheckBox(this, ID_CBB7, wxT("7"), LayoutPoint(this, 24, 168), LayoutSize(this, 30, 17), 0,
                          wxDefaultValidator, wxT("cbB7"));
    lblComStat = new wxStaticText(this, ID_LBLCOMSTAT, kNeutralStatus, LayoutPoint(this, 9, 74),
                                  LayoutSize(this, 291, 17),
                                  wxALIGN_CENTRE | wxST_NO_AUTORESIZE, wxT("lblComStat"));
    UseTooltipColours(lblComStat);
    btnConn = new wxButton(this, ID_BTNCONN, wxT("Verbinden"), LayoutPoint(this, 184, 33), LayoutSize(this, 75, 25), 0,
                           wxDefaultValidator, wxT("btnConn"));
    WxStaticText2 = new wxStaticText(this, ID_WXSTATICTEXT2, wxT("COM"), LayoutPoint(this, 55, 35), wxDefaultSize,
                                     wxALIGN_RIGHT, wxT("WxStaticText2"));
    spnComPort = NewFixedSpinCtrl(this, ID_SPNCOMPORT, wxT("1"), LayoutPoint(this, 103, 32), LayoutSize(this, 64, 22),
                                  wxSP_ARROW_KEYS, 1, 128, 1, wxT("wxSpinCtrl"));
    spnOutBit = NewFixedSpinCtrl(this, ID_SPNOUTBIT, wxT("0"), LayoutPoint(this, 112, 121), LayoutSize(this, 47, 22),
                                 wxSP_ARROW_KEYS, 0, 7, 0, wxT("wxSpinCtrl"));
    btnOutbit = new wxButton(this, ID_BTNOUTBIT, wxT("Senden"), LayoutPoint(this, 195, 119), LayoutSize(this, 74, 25),
                             0, wxDefaultValidator, wxT("btnOutbit"));

    FitControlsToFixedSizes(this);
    // A screen reader would say only "spin button" or "text" for these.
    NameByCaption(spnComPort, WxStaticText2);
    NameByCaption(spnOutBit, WxStaticText1);
    NameForAccessibility(edRead, Latin1("Eing\xE4nge"));
}

void tolvo_serial_sampleDlg::OnClose(wxCloseEvent& WXUNUSED(event)) {
    // An action on a network port is cut short at once, its waits ended
    // (an open's socket closed) and its thread ended, before the table is
    // closed on this thread.
    worker.Stop();
    ReleaseModulePort();
    // A dialog's default close only hides it; the program ends with this window.
    Destroy();
}

void tolvo_serial_sampleDlg::btnConnClick(wxCommandEvent& WXUNUSED(event)) {
    // The buttons are disabled while an action runs; a click queued before
    // is dropped, not run after it.
    if (worker.Running()) return;
    // A network port's connect and negotiation may take up to its
    // connect-timeout (60 s at most): they run on a thread of their own,
    // and this window goes on drawing and answering meanwhile. A tty's open
    // takes microseconds and stays here. What the port is is looked up once,
    // and the open goes by that same answer wherever it runs.
    const PortAnswer answer(spnComPort->GetValue());
    portAnswer.reset();
    if (answer.MayTakeLong()) {
        ReleaseModulePort();
        openingPort = static_cast<unsigned int>(answer.Com() - 1);
        if (StartOpen(worker, answer,
                      [this] { wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, ID_ACTIONENDED)); })) {
            pending = Pending::Open;
            openingAnswer = answer;
            WaitForAction(true);
            return;
        }
        // No thread to be had: the open is made here, as long as it takes.
    }
    const bool opened = ConnectModule(answer);
    if (opened) portAnswer = answer;
    ShowOpened(opened);
}

// Starts `action` on the port in use on the worker's thread when that port's
// calls may take long (a network port); false when they do not, or no
// thread was to be had: then the caller makes it here, as on a tty.
bool tolvo_serial_sampleDlg::StartOnPort(Pending what, std::function<bool()> action) {
    if (!portAnswer || !portAnswer->MayTakeLong()) return false;
    if (!worker.Start(*portAnswer, std::move(action),
                      [this] { wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, ID_ACTIONENDED)); }))
        return false;
    pending = what;
    WaitForAction(true);
    return true;
}

void tolvo_serial_sampleDlg::OnActionEnded(wxThreadEvent& WXUNUSED(event)) {
    // Sent before a close stopped the action: that action is over already.
    if (!worker.Running()) return;
    const bool result = worker.Finish();
    const Pending ended = pending;
    pending = Pending::Nothing;
    if (ended == Pending::Open) {
        // PortNum is written here only, and only once the open succeeded.
        if (result) {
            PortNum = static_cast<int>(openingPort);
            portAnswer = openingAnswer;
        }
        openingAnswer.reset();
        // Greyed, the COM number still takes a value set from outside (a
        // screen reader's set_current_value): it shows again the port this
        // open was of, the one the status below tells about.
        spnComPort->SetValue(static_cast<int>(openingPort) + 1);
    }
    WaitForAction(false);
    // "Lesen" and "Senden" run on an open port only: its status is told again.
    ShowOpened(ended == Pending::Open ? result : true);
    if (ended == Pending::Read) ShowReply();
}

void tolvo_serial_sampleDlg::ShowOpened(bool opened) {
    lblComStat->SetLabel(opened ? wxString(wxT("*** ok ***")) : Latin1("Kann Port nicht \xF6" "ffnen"));
}

void tolvo_serial_sampleDlg::ShowReply() {
    edRead->SetValue(reply.replied ? wxString::From8BitData(reply.text.data(), reply.text.size())
                                   : wxString(wxT("Keine Daten!")));
}

// While an action on a network port runs, the buttons and the COM number
// wait for it: greyed out, as a user (and a screen reader, which says
// "unavailable") knows them to be busy, rather than taking clicks that
// would do nothing. The COM number too, so that it keeps showing the port
// being opened. The status is neutral meanwhile: what it said before (the
// last open's failure, or the port's "ok") may no longer hold.
void tolvo_serial_sampleDlg::WaitForAction(bool waiting) {
    wxWindow* const waits[] = {btnConn, spnComPort, btnOutbit, btnOutByte, btnInByte};
    if (waiting) {
        focusBeforeAction = FindFocus();
        lblComStat->SetLabel(kNeutralStatus);
    }
    for (wxWindow* w : waits) w->Enable(!waiting);
    // Disabling the focused control sends the focus elsewhere; it comes back
    // where the keyboard user left it ("Verbinden", mostly).
    if (!waiting && focusBeforeAction && focusBeforeAction->GetParent() == this) focusBeforeAction->SetFocus();
}

void tolvo_serial_sampleDlg::btnOutByteClick(wxCommandEvent& WXUNUSED(event)) {
    if (worker.Running() || PortNum == -1) return;
    wxCheckBox* const bits[8] = {cbB0, cbB1, cbB2, cbB3, cbB4, cbB5, cbB6, cbB7};
    unsigned value = 0;
    for (int k = 7; k >= 0; --k)
        if (bits[k]->GetValue()) value |= 1u << k;
    const auto port = static_cast<unsigned int>(PortNum);
    const bool letterI = cbI->GetValue();
    // A network port's send may wait for room in a full send buffer.
    auto send = [port, letterI, value] {
        SendOutByte(port, letterI, static_cast<unsigned char>(value));
        return true;
    };
    if (!StartOnPort(Pending::Send, send)) send();
}

void tolvo_serial_sampleDlg::btnOutbitClick1(wxCommandEvent& WXUNUSED(event)) {
    if (worker.Running() || PortNum == -1) return;
    const auto port = static_cast<unsigned int>(PortNum);
    const int bit = spnOutBit->GetValue();
    auto send = [port, bit] {
        SendOutBit(port, bit);
        return true;
    };
    if (!StartOnPort(Pending::Send, send)) send();
}

void tolvo_serial_sampleDlg::btnInByteClick(wxCommandEvent& WXUNUSED(event)) {
    if (worker.Running() || PortNum == -1) return;
    // Cleared at the click: while a network port's read runs, no earlier
    // reply is shown as if it were this one's.
    edRead->Clear();
    edRead->SetValue(wxEmptyString);
    const auto port = static_cast<unsigned int>(PortNum);
    // A network port's purge waits for the server's answer, up to its
    // reply-timeout (10 s at most).
    auto read = [this, port] {
        reply = ReadInputs(port);
        return true;
    };
    if (StartOnPort(Pending::Read, read)) return;
    read();
    ShowReply();
}
