// SPDX-License-Identifier: MIT
#include "line_settings.h"

namespace serial::tty {

bool TermiosFromDcb(const DCB& dcb, termios& t, DWORD& error) {
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // As Windows: 1.5 stop bits exist only with 5 data bits, 2 stop bits only with more.
    const bool fiveBits = dcb.ByteSize == 5;
    if ((dcb.StopBits == ONE5STOPBITS && !fiveBits) || (dcb.StopBits == TWOSTOPBITS && fiveBits)) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fOutX || dcb.fInX ||
        dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
        dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
        error = ERROR_NOT_SUPPORTED;
        return false;
    }

    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    static const tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSize[dcb.ByteSize - 5];
    switch (dcb.Parity) {
        case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t.c_cflag |= PARENB; break;
        case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    if (dcb.fParity && dcb.Parity != NOPARITY) t.c_iflag |= INPCK;
    if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;  // with 5 data bits the UART sends 1.5
    t.c_cc[VMIN] = 1;  // with O_NONBLOCK an idle port then reads EAGAIN, a hung-up one 0
    t.c_cc[VTIME] = 0;
    return true;
}

}  // namespace serial::tty
