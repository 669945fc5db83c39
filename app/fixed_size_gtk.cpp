// SPDX-License-Identifier: MIT
#include "fixed_size.h"

#include "wayland_frame.h"

#include <wx/settings.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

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

// The dialog's GtkWindow carries this name; the compact style applies only
// below it.
constexpr char kWindowName[] = "tolvo_serial_sample";

// One style for the whole screen, scoped to the dialog by name: cheaper than
// a provider on each widget, which GTK would cascade one by one.
void AddCompactStyle() {
    static bool added = false;
    if (added) return;
    added = true;
    char css[2048];
    std::snprintf(css, sizeof css,
                  "#%1$s spinbutton, #%1$s spinbutton entry, #%1$s spinbutton button, #%1$s entry, #%1$s button,"
                  " #%1$s checkbutton, #%1$s checkbutton check {"
                  "  min-height: 0; min-width: 0; padding-top: 0; padding-bottom: 0; margin: 0;"
                  "}"
                  "#%1$s entry { padding-left: %2$dpx; padding-right: %2$dpx; }"
                  "#%1$s spinbutton entry { padding-left: %3$dpx; padding-right: %3$dpx; }"
                  "#%1$s spinbutton button { padding-left: 0; padding-right: 0; }"
                  "#%1$s button { padding-left: %4$dpx; padding-right: %4$dpx; }"
                  "#%1$s checkbutton { padding-left: 0; padding-right: 0; }"
                  "#%1$s checkbutton check { min-width: %5$dpx; min-height: %5$dpx; margin: 0 %4$dpx 0 0; }"
                  "#%1$s checkbutton label { padding: 0; margin: 0; }",
                  kWindowName, Scaled(3), Scaled(1), Scaled(2), Scaled(12));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// The design's point size for every widget, through GTK's own setting: a
// font set on each wx window makes wx look up each control's attributes again.
void UseDesignFontSize() {
    GtkSettings* settings = gtk_settings_get_default();
    gchar* name = nullptr;
    g_object_get(settings, "gtk-font-name", &name, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(name ? name : "Sans");
    pango_font_description_set_size(font, kDesignPointSize * PANGO_SCALE);
    gchar* design = pango_font_description_to_string(font);
    // Setting it again would restyle every window that is open.
    if (!name || std::strcmp(name, design) != 0) g_object_set(settings, "gtk-font-name", design, nullptr);
    g_free(design);
    g_free(name);
    pango_font_description_free(font);
}

gboolean MoveToCentreOnce(GtkWidget* window, GdkEvent*, gpointer dialog) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(MoveToCentreOnce), dialog);
    const int x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "tolvo-x"));
    const int y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "tolvo-y"));
    static_cast<wxWindow*>(dialog)->Move(x, y);
    return FALSE;
}

}  // namespace

// In place before the dialog's window exists, so that GTK styles each
// control once rather than the whole window over again.
void UseDesignStyle() {
    AddCompactStyle();
    UseDesignFontSize();
}

void PrepareFixedLayout(wxTopLevelWindow* dialog) {
    GtkWidget* window = static_cast<GtkWidget*>(dialog->GetHandle());
    gtk_widget_set_name(window, kWindowName);
    if (OnWayland(dialog)) {
        // The compositor places the window; a move would be ignored at best.
        FitClientDecoratedFrame(dialog);
        return;
    }
    // Under a window manager wx shows a window late, once it knows the
    // frame's size; by then it holds the position 0, 0 instead of the centre,
    // and openbox puts the window top left. Move it to where it was centred
    // as soon as it is mapped, once (the centre is kept from now: at map time
    // wx's own size of the window is not yet the one it will have).
    const wxPoint centred = dialog->GetPosition();
    g_object_set_data(G_OBJECT(window), "tolvo-x", GINT_TO_POINTER(centred.x));
    g_object_set_data(G_OBJECT(window), "tolvo-y", GINT_TO_POINTER(centred.y));
    g_signal_connect(window, "map-event", G_CALLBACK(MoveToCentreOnce), dialog);
}

void FitControlsToFixedSizes(wxWindow* parent) {
    for (wxWindow* child : parent->GetChildren()) {
        auto* widget = static_cast<GtkWidget*>(child->GetHandle());
        if (!widget) continue;
        // Labels that size themselves were measured in wx's idea of the
        // font; size them to their text as GTK draws it, so they do not
        // reach into their neighbours.
        if (child->IsKindOf(wxCLASSINFO(wxStaticText)) && !child->HasFlag(wxST_NO_AUTORESIZE)) {
            PangoLayout* layout = gtk_widget_create_pango_layout(widget, child->GetLabel().utf8_str());
            int width = 0, height = 0;
            pango_layout_get_pixel_size(layout, &width, &height);
            g_object_unref(layout);
            child->SetSize(width + 1, height);
        }
    }
}

wxSpinCtrl* NewFixedSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                             const wxSize& size, long style, int min, int max, int initial, const wxString& name) {
    return new wxSpinCtrl(parent, id, value, pos, size, style, min, max, initial, name);
}

wxPoint LayoutPoint(const wxWindow*, int x, int y) { return wxPoint(Scaled(x), Scaled(y)); }
wxSize LayoutSize(const wxWindow*, int width, int height) { return wxSize(Scaled(width), Scaled(height)); }

void UseTooltipColours(wxWindow* label) {
    // One style of both colours on the label itself: wx's own colour setters
    // would each work out the system colours over again.
    gchar* bg = gdk_rgba_to_string(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
    gchar* fg = gdk_rgba_to_string(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT));
    gchar* css = g_strdup_printf("* { color: %s; background: %s; }", fg, bg);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(static_cast<GtkWidget*>(label->GetHandle())),
                                   GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    g_free(css);
    g_free(fg);
    g_free(bg);
}
