// SPDX-License-Identifier: MIT
#include "accessible_names.h"

#include <wx/access.h>
#include <wx/window.h>

namespace {

// The toolkit's own accessible object for a window, but for the name it
// answers: the control keeps every other answer it gives by default.
class NamedAccessible : public wxWindowAccessible {
public:
    NamedAccessible(wxWindow* control, const wxString& name) : wxWindowAccessible(control), name_(name) {}
    wxAccStatus GetName(int childId, wxString* name) override {
        if (childId != wxACC_SELF) return wxWindowAccessible::GetName(childId, name);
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
