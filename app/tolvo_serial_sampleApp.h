// SPDX-License-Identifier: MIT
#ifndef TOLVO_SERIAL_SAMPLEAPP_H
#define TOLVO_SERIAL_SAMPLEAPP_H

#include <wx/wx.h>

// Sets the desktop names before the toolkit starts, then opens one dialog as the top window.
class tolvo_serial_sampleDlgApp : public wxApp {
public:
    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;
    int OnExit() override;
};

DECLARE_APP(tolvo_serial_sampleDlgApp)

#endif
