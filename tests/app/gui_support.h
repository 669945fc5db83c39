// SPDX-License-Identifier: MIT
#ifndef TOLVO_TEST_GUI_SUPPORT_H
#define TOLVO_TEST_GUI_SUPPORT_H

#include <wx/app.h>
#include <wx/button.h>
#include <wx/toplevel.h>
#include <wx/window.h>

// Lets the toolkit handle what is pending: drawing, sizing, idle deletes.
inline void Settle() {
    for (int i = 0; i < 5; ++i) {
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
        wxTheApp->ProcessIdle();
    }
}

// A press of the button as the toolkit reports it: the button's command
// event, which travels up to the dialog's event table.
inline void Click(wxWindow* dialog, int id) {
    wxWindow* button = dialog->FindWindow(id);
    if (!button) return;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

inline bool IsTopLevel(const wxWindow* w) {
    for (const wxWindow* t : wxTopLevelWindows)
        if (t == w) return true;
    return false;
}

#endif
