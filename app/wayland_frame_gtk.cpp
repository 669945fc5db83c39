// SPDX-License-Identifier: MIT
#include "wayland_frame.h"

#include <wx/toplevel.h>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace {

// The frame a window manager on X11 puts around the dialog (openbox: a
// 1-pixel border and a 23-pixel title): what the outer size of the fixed
// layout counts beside the client area. It does not grow with the text.
constexpr int kFrameWidth = 2;
constexpr int kFrameHeight = 25;

GdkDisplay* DisplayOf(const wxTopLevelWindow* dialog) {
    return gtk_widget_get_display(static_cast<GtkWidget*>(dialog->GetHandle()));
}

bool HasClientDecorations(const wxTopLevelWindow* dialog) {
#ifdef GDK_WINDOWING_WAYLAND
    return OnWayland(dialog) && !gdk_wayland_display_prefers_ssd(DisplayOf(dialog));
#else
    (void)dialog;
    return false;
#endif
}

void FindHeaderBar(GtkWidget* child, gpointer found) {
    if (GTK_IS_HEADER_BAR(child)) *static_cast<GtkWidget**>(found) = child;
}

// wx asks the header bar for a window-menu button beside the close button
// (the system menu); this dialog's title bar has only the close button.
void CloseButtonOnly(GtkWidget* window, gpointer) {
    GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(window));
    if (!bar) gtk_container_forall(GTK_CONTAINER(window), FindHeaderBar, &bar);
    if (bar && GTK_IS_HEADER_BAR(bar)) gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":close");
}

}  // namespace

bool OnWayland(const wxTopLevelWindow* dialog) {
#ifdef GDK_WINDOWING_WAYLAND
    return GDK_IS_WAYLAND_DISPLAY(DisplayOf(dialog));
#else
    (void)dialog;
    return false;
#endif
}

void FitClientDecoratedFrame(wxTopLevelWindow* dialog) {
    if (!HasClientDecorations(dialog)) return;
    // wxGTK takes the decorations it guesses (shadow and header bar) off the
    // outer size before they exist, and a window that cannot be resized then
    // loses them a second time: the layout would not fit. Set the client
    // area itself, as the outer size leaves it under a window manager.
    const wxSize outer = dialog->GetSize();
    dialog->SetClientSize(outer.x - kFrameWidth, outer.y - kFrameHeight);
    // wx lays out the header bar when the window is realized; ours comes after.
    g_signal_connect_after(dialog->GetHandle(), "realize", G_CALLBACK(CloseButtonOnly), nullptr);
}
