// SPDX-License-Identifier: MIT
// Lets controls fit the dialog's fixed pixel sizes.
#ifndef TOLVO_FIXED_SIZE_H
#define TOLVO_FIXED_SIZE_H

#include <wx/gdicmn.h>
#include <wx/string.h>

class wxSpinCtrl;
class wxTopLevelWindow;
class wxWindow;

// Called before the dialog's window exists: gives every control the font
// size the fixed layout was drawn for, and the compact style of
// FitControlsToFixedSizes.
void UseDesignStyle();

// Called before the controls are created: readies the dialog for its fixed
// layout and places it.
void PrepareFixedLayout(wxTopLevelWindow* dialog);

// GTK3 themes give entries, spin buttons, buttons and check boxes minimum
// sizes above the sizes this dialog places them at, which clips them and
// makes GTK complain on every layout. Drops the padding and minimum sizes of
// the children of parent so each control fits its place. Does nothing on
// Windows, whose controls fit already.
void FitControlsToFixedSizes(wxWindow* parent);

// The layout's pixels on this display: the values it was drawn with at
// 96 DPI, grown with the text scale (GTK: the font resolution that large-text
// settings and GDK_DPI_SCALE raise; Windows: the monitor's DPI). -1 stays -1.
wxPoint LayoutPoint(const wxWindow* window, int x, int y);
wxSize LayoutSize(const wxWindow* window, int width, int height);

// Gives label the colours of a tooltip, background and text (the text's
// too, as some themes have dark tooltips).
void UseTooltipColours(wxWindow* label);

// A spin control whose edit and arrows together take exactly pos and size.
// wxMSW attaches the arrows to the edit with right alignment, which moves the
// edit left by the arrows' width before it sizes the pair; this puts it back.
wxSpinCtrl* NewFixedSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                             const wxSize& size, long style, int min, int max, int initial, const wxString& name);

#endif
