// SPDX-License-Identifier: MIT
#include "fixed_size.h"

#include <wx/msw/wrapwin.h>
#include <wx/settings.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/window.h>

// The native controls of Windows fit the sizes the layout was drawn for, in
// the system's own dialog font.
void UseDesignStyle() {}

void PrepareFixedLayout(wxTopLevelWindow*) {}

namespace {

// A single-line field scrolls its text by itself (ES_AUTOHSCROLL). The
// scroll bar that wxHSCROLL also asks for has nothing to do there, and once
// the field is tall enough for it (at 144 DPI) it covers the text.
void DropScrollBarOfSingleLineText(wxWindow* child) {
    auto* text = wxDynamicCast(child, wxTextCtrl);
    if (!text || text->IsMultiLine()) return;
    HWND h = static_cast<HWND>(text->GetHWND());
    const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    if (!(style & WS_HSCROLL)) return;
    SetWindowLongPtrW(h, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_HSCROLL));
    SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

}  // namespace

// Moved to a monitor of another DPI, wx gives the controls the new font but
// leaves their pixels as they were: grow or shrink the layout with it.
void FitControlsToFixedSizes(wxWindow* parent) {
    for (wxWindow* child : parent->GetChildren()) DropScrollBarOfSingleLineText(child);
    parent->Bind(wxEVT_DPI_CHANGED, [parent](wxDPIChangedEvent& event) {
        for (wxWindow* child : parent->GetChildren()) {
            const wxPoint pos = child->GetPosition();
            const wxSize size = event.Scale(child->GetSize());
            child->SetSize(event.ScaleX(pos.x), event.ScaleY(pos.y), size.x, size.y);
        }
        event.Skip();
    });
}

wxSpinCtrl* NewFixedSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                             const wxSize& size, long style, int min, int max, int initial, const wxString& name) {
    auto* spin = new wxSpinCtrl(parent, id, value, pos, size, style, min, max, initial, name);
    spin->SetSize(pos.x, pos.y, size.x, size.y);
    return spin;
}

// wx counts in physical pixels once the program is DPI-aware; FromDIP turns
// the layout's 96-DPI pixels into those of the window's monitor (and keeps -1).
wxPoint LayoutPoint(const wxWindow* window, int x, int y) { return window->FromDIP(wxPoint(x, y)); }
wxSize LayoutSize(const wxWindow* window, int width, int height) { return window->FromDIP(wxSize(width, height)); }

void UseTooltipColours(wxWindow* label) {
    label->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
    label->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT));
}
