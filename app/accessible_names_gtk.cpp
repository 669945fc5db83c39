// SPDX-License-Identifier: MIT
#include "accessible_names.h"

#include <wx/window.h>

#include <gtk/gtk.h>

namespace {

// Names GTK controls for screen readers through the ATK object behind each widget. The native
// handle must exist by then, so a control is named after its creation.
AtkObject* AccessibleOf(wxWindow* window) {
    return gtk_widget_get_accessible(static_cast<GtkWidget*>(window->GetHandle()));
}

}  // namespace

void NameByCaption(wxWindow* control, wxWindow* caption) {
    NameForAccessibility(control, caption->GetLabel());
    AtkObject* labelled = AccessibleOf(control);
    AtkObject* label = AccessibleOf(caption);
    // ATK keeps each direction of the link as its own relation, so both are added.
    atk_object_add_relationship(labelled, ATK_RELATION_LABELLED_BY, label);
    atk_object_add_relationship(label, ATK_RELATION_LABEL_FOR, labelled);
}

void NameForAccessibility(wxWindow* control, const wxString& name) {
    atk_object_set_name(AccessibleOf(control), name.utf8_str());
}
