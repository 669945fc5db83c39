// SPDX-License-Identifier: MIT
// The desktop's name for the dialog's window.
#ifndef TOLVO_DESKTOP_ID_H
#define TOLVO_DESKTOP_ID_H

class wxApp;

// Called before the toolkit starts: gives the windows the app's id (the
// AppStream id, which names the desktop entry) as their Wayland app_id and
// X11 class, by which GNOME, KWin and docks find the entry and its icon. The
// name people see stays the program's. Does nothing on Windows.
void UseDesktopId(wxApp& app);

#endif
