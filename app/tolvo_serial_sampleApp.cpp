// SPDX-License-Identifier: MIT
#include "tolvo_serial_sampleApp.h"

#include "desktop_id.h"
#include "tolvo_serial_sampleDlg.h"

// The entry point itself lives in main.cpp, so the tests can run this
// application class under their own main().
IMPLEMENT_APP_NO_MAIN(tolvo_serial_sampleDlgApp)

bool tolvo_serial_sampleDlgApp::Initialize(int& argc, wxChar** argv) {
    UseDesktopId(*this);  // the toolkit reads the names as it starts
    return wxApp::Initialize(argc, argv);
}

bool tolvo_serial_sampleDlgApp::OnInit() {
    tolvo_serial_sampleDlg* dialog = new tolvo_serial_sampleDlg(nullptr);
    SetTopWindow(dialog);
    dialog->Show(true);
    return true;
}

int tolvo_serial_sampleDlgApp::OnExit() { return 0; }
