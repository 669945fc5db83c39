// SPDX-License-Identifier: MIT
// The main dialog: connect to a COM port, send output bits, read the inputs.
#ifndef TOLVO_SERIAL_SAMPLEDLG_H
#define TOLVO_SERIAL_SAMPLEDLG_H

#include "BackgroundAction.h"
#include "ModuleActions.h"

#include <wx/wx.h>

#include <functional>
#include <optional>

// Connects to a serial port and sends or reads through it from one window of fixed layout. The
// constructor creates the window and then its controls; from there the event table calls a handler
// for each button and for closing. The port's number is no member of the class: connecting sets
// it, and the send and read handlers do nothing while none is open.
class wxSpinCtrl;
class wxStaticLine;

// Control identifiers; gaps in the numbering are unassigned.
enum {
    ID_BTNOUTBIT = 1003,
    ID_SPNOUTBIT = 1004,
    ID_SPNCOMPORT = 1005,
    ID_WXSTATICTEXT2 = 1006,
    ID_BTNCONN = 1007,
    ID_LBLCOMSTAT = 1008,
    ID_CBB7 = 1009,
    ID_CBB6 = 1011,
    ID_CBB5 = 1012,
    ID_CBB4 = 1013,
    ID_CBB3 = 1014,
    ID_WXSTATICTEXT1 = 1018,
    ID_LNUPPER = 1020,
    ID_CBB2 = 1021,
    ID_CBB1 = 1022,
    ID_CBB0 = 1023,
    ID_BTNOUTBYTE = 1024,
    ID_LNLOWER = 1027,
    ID_BTNINBYTE = 1028,
    ID_EDREAD = 1029,
    ID_CBI = 1031,
    // Not a control: the thread event that tells an action on a network port
    // (its open, "Lesen", "Senden") ended.
    ID_ACTIONENDED = 1032
};

constexpr wxWindowID ID_TOLVO_SERIAL_SAMPLEDLG = 1;
// Has no resize border, as the controls have fixed places; wxDIALOG_NO_PARENT keeps wx from
// picking a parent when the constructor gets a null one.
constexpr long TOLVO_SERIAL_SAMPLEDLG_STYLE = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxDIALOG_NO_PARENT;

class tolvo_serial_sampleDlg : public wxDialog {
public:
    tolvo_serial_sampleDlg(wxWindow* parent, wxWindowID id = ID_TOLVO_SERIAL_SAMPLEDLG,
                           const wxString& title = wxT("tolvo_serial_sample"),
                           const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                           long style = TOLVO_SERIAL_SAMPLEDLG_STYLE);
    virtual ~tolvo_serial_sampleDlg();

private:
    void CreateGUIControls();

    void OnClose(wxCloseEvent& event);
    void btnConnClick(wxCommandEvent& event);
    void btnOutByteClick(wxCommandEvent& event);
    void btnOutbitClick1(wxCommandEvent& event);
    void btnInByteClick(wxCommandEvent& event);
    void OnActionEnded(wxThreadEvent& event);
    enum class Pending { Nothing, Open, Read, Send };
    bool StartOnPort(Pending what, std::function<bool()> action);
    void ShowOpened(bool opened);
    void ShowReply();
    void WaitForAction(bool waiting);

    // CreateGUIControls sets these pointers; the window owns the controls as its children and
    // deletes them with itself.
    wxCheckBox* cbI;
    wxTextCtrl* edRead;
    wxButton* btnInByte;
    wxStaticLine* lnLower;
    wxButton* btnOutByte;
    wxCheckBox* cbB0;
    wxCheckBox* cbB1;
    wxCheckBox* cbB2;
    wxStaticLine* lnUpper;
    wxStaticText* WxStaticText1;
    wxCheckBox* cbB3;
    wxCheckBox* cbB4;
    wxCheckBox* cbB5;
    wxCheckBox* cbB6;
    wxCheckBox* cbB7;
    wxStaticText* lblComStat;
    wxButton* btnConn;
    wxStaticText* WxStaticText2;
    wxSpinCtrl* spnComPort;
    wxSpinCtrl* spnOutBit;
    wxButton* btnOutbit;

    // The actions on a network port (its open, "Lesen", "Senden"), made on a
    // thread of their own, one at a time; which one runs.
    BackgroundAction worker;
    Pending pending = Pending::Nothing;
    // The open's port index and what it is, while it runs.
    unsigned int openingPort = 0;
    std::optional<PortAnswer> openingAnswer;
    // What the port in use (PortNum) is, as its open found it: its actions
    // go by that, not by a configuration read again.
    std::optional<PortAnswer> portAnswer;
    // The last "Lesen"'s reply; written by the action's thread, read once it ended.
    InputReply reply;
    wxWindow* focusBeforeAction = nullptr;

    DECLARE_EVENT_TABLE()
};

#endif
