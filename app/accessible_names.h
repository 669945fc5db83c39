// SPDX-License-Identifier: MIT
// What a screen reader says for controls that carry no text of their own.
#ifndef TOLVO_ACCESSIBLE_NAMES_H
#define TOLVO_ACCESSIBLE_NAMES_H

#include <wx/string.h>

class wxWindow;

// Names control by the caption beside it: its accessible name is the
// caption's text, and each is linked to the other as label and labelled.
void NameByCaption(wxWindow* control, wxWindow* caption);

// Gives control the accessible name `name`.
void NameForAccessibility(wxWindow* control, const wxString& name);

#endif
