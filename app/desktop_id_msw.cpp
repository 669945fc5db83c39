// SPDX-License-Identifier: MIT
#include "desktop_id.h"

// Windows groups a program's windows by the program itself.
void UseDesktopId(wxApp&) {}
