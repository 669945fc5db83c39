// SPDX-License-Identifier: MIT
#include "accessible_names.h"

#include <wx/access.h>
#include <wx/window.h>

namespace {

// Answers a screen reader's question for the name; every other question goes
// to the control's standard object, as if no one had stepped in.
class NamedAccessible : public wxAccessible {
public:
    NamedAccessible(wxWindow* control, const wxString& name) : wxAccessible(control), name_(name) {}
    wxAccStatus GetName(int childId, wxString* name) override {
        if (childId != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
        *name = name_;
        return wxACC_OK;
    }

private:
    wxString name_;
};

}  // namespace

// Windows has no labelled-by link between windows; the caption's text
// becomes the name.
void NameByCaption(wxWindow* control, wxWindow* caption) { NameForAccessibility(control, caption->GetLabel()); }

void NameForAccessibility(wxWindow* control, const wxString& name) {
    control->SetAccessible(new NamedAccessible(control, name));
}
