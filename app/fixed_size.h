// Lets controls fit the dialog's fixed pixel sizes.
#ifndef TOLVO_FIXED_SIZE_H
#define TOLVO_FIXED_SIZE_H

class wxWindow;

// Called before the controls are created: gives the dialog, and so every
// control, the font size the fixed layout was drawn for.
void PrepareFixedLayout(wxWindow* dialog);

// GTK3 themes give entries, spin buttons, buttons and check boxes minimum
// sizes above the sizes this dialog places them at, which clips them and
// makes GTK complain on every layout. Drops the padding and minimum sizes of
// the children of parent so each control fits its place. Does nothing on other
// toolkits, whose controls fit already.
void FitControlsToFixedSizes(wxWindow* parent);

#endif
