// SPDX-License-Identifier: MIT
#include "fixed_size.h"

#include <wx/font.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/window.h>

#include <gtk/gtk.h>

namespace {

// The point size the pixel layout was drawn for; GTK's default is larger.
constexpr int kDesignPointSize = 8;

const char kCompactCss[] =
    "spinbutton, spinbutton entry, spinbutton button, entry, button, checkbutton, checkbutton check {"
    "  min-height: 0; min-width: 0; padding-top: 0; padding-bottom: 0; margin: 0;"
    "}"
    "entry { padding-left: 3px; padding-right: 3px; }"
    "spinbutton entry { padding-left: 1px; padding-right: 1px; }"
    "spinbutton button { padding-left: 0; padding-right: 0; }"
    "button { padding-left: 2px; padding-right: 2px; }"
    "checkbutton { padding-left: 0; padding-right: 0; }"
    "checkbutton check { min-width: 12px; min-height: 12px; margin: 0 2px 0 0; }"
    "checkbutton label { padding: 0; margin: 0; }";

GtkCssProvider* CompactProvider() {
    static GtkCssProvider* provider = [] {
        GtkCssProvider* p = gtk_css_provider_new();
        gtk_css_provider_load_from_data(p, kCompactCss, -1, nullptr);
        return p;
    }();
    return provider;
}

void Apply(GtkWidget* widget) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(CompactProvider()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* w, gpointer) { Apply(w); }, nullptr);
}

}  // namespace

void PrepareFixedLayout(wxWindow* dialog) {
    wxFont font = dialog->GetFont();
    font.SetPointSize(kDesignPointSize);
    dialog->SetFont(font);
}

void FitControlsToFixedSizes(wxWindow* parent) {
    for (wxWindow* child : parent->GetChildren()) {
        auto* widget = static_cast<GtkWidget*>(child->GetHandle());
        if (!widget) continue;
        Apply(widget);
        // Labels that size themselves were measured before GTK restyled them
        // in the dialog's font; size them to their text in that font, so they
        // do not reach into their neighbours.
        if (child->IsKindOf(wxCLASSINFO(wxStaticText)) && !child->HasFlag(wxST_NO_AUTORESIZE))
            child->SetSize(child->GetTextExtent(child->GetLabel()) + wxSize(1, 0));
    }
}

wxSpinCtrl* NewFixedSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                             const wxSize& size, long style, int min, int max, int initial, const wxString& name) {
    return new wxSpinCtrl(parent, id, value, pos, size, style, min, max, initial, name);
}
