// SPDX-License-Identifier: MIT
#include "fixed_size.h"

#include <wx/font.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/window.h>

#include <gtk/gtk.h>

#include <cstdio>

namespace {

// The point size the pixel layout was drawn for; GTK's default is larger.
constexpr int kDesignPointSize = 8;

// The effective text resolution over the 96 DPI the layout was drawn for:
// large-text settings and GDK_DPI_SCALE raise it. (GDK_SCALE is GTK's own
// business: it counts in logical pixels, and the resolution stays 96.)
double TextScale() {
    static const double scale = [] {
        const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
        return dpi > 0 ? dpi / 96.0 : 1.0;
    }();
    return scale;
}

int Scaled(int pixels) { return pixels <= 0 ? pixels : wxRound(pixels * TextScale()); }

GtkCssProvider* CompactProvider() {
    static GtkCssProvider* provider = [] {
        char css[1024];
        std::snprintf(css, sizeof css,
                      "spinbutton, spinbutton entry, spinbutton button, entry, button, checkbutton, checkbutton check {"
                      "  min-height: 0; min-width: 0; padding-top: 0; padding-bottom: 0; margin: 0;"
                      "}"
                      "entry { padding-left: %dpx; padding-right: %dpx; }"
                      "spinbutton entry { padding-left: %dpx; padding-right: %dpx; }"
                      "spinbutton button { padding-left: 0; padding-right: 0; }"
                      "button { padding-left: %dpx; padding-right: %dpx; }"
                      "checkbutton { padding-left: 0; padding-right: 0; }"
                      "checkbutton check { min-width: %dpx; min-height: %dpx; margin: 0 %dpx 0 0; }"
                      "checkbutton label { padding: 0; margin: 0; }",
                      Scaled(3), Scaled(3), Scaled(1), Scaled(1), Scaled(2), Scaled(2), Scaled(12), Scaled(12),
                      Scaled(2));
        GtkCssProvider* p = gtk_css_provider_new();
        gtk_css_provider_load_from_data(p, css, -1, nullptr);
        return p;
    }();
    return provider;
}

gboolean MoveToCentreOnce(GtkWidget* window, GdkEvent*, gpointer dialog) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(MoveToCentreOnce), dialog);
    const int x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "tolvo-x"));
    const int y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "tolvo-y"));
    static_cast<wxWindow*>(dialog)->Move(x, y);
    return FALSE;
}

void Apply(GtkWidget* widget) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(CompactProvider()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* w, gpointer) { Apply(w); }, nullptr);
}

}  // namespace

void PrepareFixedLayout(wxWindow* dialog) {
    // Under a window manager wx shows a window late, once it knows the
    // frame's size; by then it holds the position 0, 0 instead of the centre,
    // and openbox puts the window top left. Move it to where it was centred
    // as soon as it is mapped, once.
    const wxPoint centred = dialog->GetPosition();
    GtkWidget* window = static_cast<GtkWidget*>(dialog->GetHandle());
    g_object_set_data(G_OBJECT(window), "tolvo-x", GINT_TO_POINTER(centred.x));
    g_object_set_data(G_OBJECT(window), "tolvo-y", GINT_TO_POINTER(centred.y));
    g_signal_connect(window, "map-event", G_CALLBACK(MoveToCentreOnce), dialog);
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

wxPoint LayoutPoint(const wxWindow*, int x, int y) { return wxPoint(Scaled(x), Scaled(y)); }
wxSize LayoutSize(const wxWindow*, int width, int height) { return wxSize(Scaled(width), Scaled(height)); }
