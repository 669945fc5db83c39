// SPDX-License-Identifier: MIT
// The fair floor for start-up and memory: the dialog's 21 controls at the
// same places, created plainly (no font, no styling, no scaling), in a
// dialog of the same size that closes like ours.
#include <wx/spinctrl.h>
#include <wx/statline.h>
#include <wx/wx.h>

#include <cstdio>
#include <cstdlib>

class PlainDialog : public wxDialog {
public:
    PlainDialog()
        : wxDialog(nullptr, 1, wxT("plain_controls"), wxDefaultPosition, wxDefaultSize,
                   wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxDIALOG_NO_PARENT) {
        SetSize(8, 8, 320, 334);
        // Under Wayland's client-side decorations wxGTK leaves this size a
        // client area of 216 x 156; the Wayland start-up benchmark asks for
        // ours instead, so that the floor draws as many pixels as we do.
        int width = 0, height = 0;
        const char* client = std::getenv("PLAIN_CLIENT_SIZE");
        if (client && std::sscanf(client, "%dx%d", &width, &height) == 2) SetClientSize(width, height);
        Centre();
        new wxCheckBox(this, 1031, wxT("Eingang"), wxPoint(116, 193), wxSize(64, 17));
        new wxTextCtrl(this, 1029, wxT(""), wxPoint(17, 262), wxSize(171, 21), wxHSCROLL);
        new wxButton(this, 1028, wxT("Lesen"), wxPoint(193, 261), wxSize(75, 25));
        new wxStaticLine(this, 1027, wxPoint(17, 242), wxSize(276, -1), wxLI_HORIZONTAL);
        new wxButton(this, 1024, wxT("Senden"), wxPoint(192, 189), wxSize(75, 25));
        new wxCheckBox(this, 1023, wxT("0"), wxPoint(72, 217), wxSize(33, 17));
        new wxCheckBox(this, 1022, wxT("1"), wxPoint(72, 200), wxSize(37, 17));
        new wxCheckBox(this, 1021, wxT("2"), wxPoint(72, 184), wxSize(39, 17));
        new wxStaticLine(this, 1020, wxPoint(22, 151), wxSize(269, -1), wxLI_HORIZONTAL);
        new wxStaticText(this, 1018, wxT("Ausgangs-Bit"), wxPoint(30, 123));
        new wxCheckBox(this, 1014, wxT("3"), wxPoint(72, 168), wxSize(39, 17));
        new wxCheckBox(this, 1013, wxT("4"), wxPoint(24, 217), wxSize(30, 17));
        new wxCheckBox(this, 1012, wxT("5"), wxPoint(24, 200), wxSize(30, 17));
        new wxCheckBox(this, 1011, wxT("6"), wxPoint(24, 184), wxSize(30, 17));
        new wxCheckBox(this, 1009, wxT("7"), wxPoint(24, 168), wxSize(30, 17));
        auto* status = new wxStaticText(this, 1008, wxT("_"), wxPoint(9, 74), wxSize(291, 17),
                                        wxALIGN_CENTRE | wxST_NO_AUTORESIZE);
        status->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
        new wxButton(this, 1007, wxT("Verbinden"), wxPoint(184, 33), wxSize(75, 25));
        new wxStaticText(this, 1006, wxT("COM"), wxPoint(55, 35), wxDefaultSize, wxALIGN_RIGHT);
        new wxSpinCtrl(this, 1005, wxT("1"), wxPoint(103, 32), wxSize(64, 22), wxSP_ARROW_KEYS, 1, 128, 1);
        new wxSpinCtrl(this, 1004, wxT("0"), wxPoint(112, 121), wxSize(47, 22), wxSP_ARROW_KEYS, 0, 7, 0);
        new wxButton(this, 1003, wxT("Senden"), wxPoint(195, 119), wxSize(74, 25));
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
    }
};

class PlainApp : public wxApp {
public:
    bool OnInit() override {
        auto* dialog = new PlainDialog;
        SetTopWindow(dialog);
        dialog->Show(true);
        return true;
    }
};

wxIMPLEMENT_APP(PlainApp);
