// SPDX-License-Identifier: MIT
// The toolkit floor for start-up and memory: a bare dialog of the same outer
// size, built by the same toolchain, that closes like ours.
#include <wx/wx.h>

class BareDialog : public wxDialog {
public:
    BareDialog() : wxDialog(nullptr, 1, wxT("bare_dialog"), wxDefaultPosition, wxDefaultSize,
                            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxDIALOG_NO_PARENT) {
        SetSize(8, 8, 320, 334);
        Centre();
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
    }
};

class BareApp : public wxApp {
public:
    bool OnInit() override {
        auto* dialog = new BareDialog;
        SetTopWindow(dialog);
        dialog->Show(true);
        return true;
    }
};

wxIMPLEMENT_APP(BareApp);
