// SPDX-License-Identifier: MIT
// The dialog's frame under a Wayland compositor (GTK only).
#ifndef TOLVO_WAYLAND_FRAME_H
#define TOLVO_WAYLAND_FRAME_H

class wxTopLevelWindow;

// True when the dialog is shown through a Wayland compositor. There no
// client may place its window: the compositor's placement stands.
bool OnWayland(const wxTopLevelWindow* dialog);

// Under a compositor that leaves the decorations to GTK (mutter, weston),
// gives the dialog the client area its outer size leaves on X11 and a title
// bar with the close button only. Called once its outer size is set, before
// it is shown. Does nothing where the compositor draws the frame (KWin).
void FitClientDecoratedFrame(wxTopLevelWindow* dialog);

#endif
