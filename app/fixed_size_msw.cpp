// SPDX-License-Identifier: MIT
#include "fixed_size.h"

#include <wx/spinctrl.h>
#include <wx/window.h>

// The native controls of Windows fit the sizes the layout was drawn for, in
// the system's own dialog font.
void PrepareFixedLayout(wxWindow*) {}
void FitControlsToFixedSizes(wxWindow*) {}

wxSpinCtrl* NewFixedSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                             const wxSize& size, long style, int min, int max, int initial, const wxString& name) {
    auto* spin = new wxSpinCtrl(parent, id, value, pos, size, style, min, max, initial, name);
    spin->SetSize(pos.x, pos.y, size.x, size.y);
    return spin;
}
