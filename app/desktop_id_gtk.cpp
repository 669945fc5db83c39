// SPDX-License-Identifier: MIT
#include "desktop_id.h"

#include <wx/app.h>

#include <glib.h>

void UseDesktopId(wxApp& app) {
    // GTK3 sends the program name as the toplevel's app_id and makes it the
    // instance part of WM_CLASS; gtk_init takes argv[0] only when none is set.
    g_set_prgname(TOLVO_APP_ID);
    // wxGTK makes the class part of WM_CLASS from the app's display name.
    app.SetAppDisplayName(TOLVO_APP_ID);
    // What the accessibility tree calls the application (it would follow the
    // program name): the program's own name, as its desktop entry says.
    g_set_application_name("tolvo_serial_sample");
}
