// SPDX-License-Identifier: MIT
#include "tolvo_serial_sampleApp.h"

IMPLEMENT_WXWIN_MAIN
