// SPDX-License-Identifier: MIT
// Win32 line settings (DCB) as termios flags.
#ifndef TOLVO_LINE_SETTINGS_H
#define TOLVO_LINE_SETTINGS_H

#include "win32_serial.h"

#include <termios.h>

namespace serial::tty {

// Turns t into raw mode with the DCB's data bits, parity and stop bits, the
// receiver on, modem control lines ignored and no flow control. The baud rate
// is not touched. Refuses, with the Win32 error, what Windows would refuse or
// this layer does not offer (any flow control).
bool TermiosFromDcb(const DCB& dcb, termios& t, DWORD& error);

}  // namespace serial::tty

#endif
