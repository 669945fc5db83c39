// SPDX-License-Identifier: MIT
#include "ComTools.h"

#include "platform.h"

#include <cstdio>
#include <cstring>

// Keeps a table of 128 serial ports and carries out opening, reading, writing and queue queries on
// them through the Win32-style functions of serial::calls. ComOpen enters a port in the table only
// after the device has accepted its settings; the transfer and queue functions then test the open
// flag through IsOpen before they use the handle, until ComClose or ComExit releases it. The table
// has no lock of its own, so callers must not close a port while another thread is using it.
int PortNum = -1;

namespace {

namespace calls = serial::calls;

constexpr unsigned int kPorts = 128;

// A handle means something only while the same entry of bIsOpen is nonzero. Static storage starts
// at zero, so the ports are closed before the first ComOpen.
HANDLE hComFile[kPorts];
int bIsOpen[kPorts];
// The time-outs set at the open, which a waiting read changes for its own call only.
COMMTIMEOUTS gTimeouts[kPorts];

// The range test must come first: an index of -1 arrives as 4294967295 and would otherwise read
// far outside the array.
bool IsOpen(unsigned int Nr) { return Nr < kPorts && bIsOpen[Nr]; }

// "\\.\COMn": the only form that reaches COM10 and above.
void DevicePath(char (&path)[24], unsigned int portNumber) {
    std::snprintf(path, sizeof path, "\\\\.\\COM%u", portNumber);
}

// Index 0 opens COM1. Share mode 0 asks for exclusive use, and failure is INVALID_HANDLE_VALUE,
// not null. The caller owns the handle.
HANDLE OpenDevice(unsigned int Nr) {
    char path[24];
    DevicePath(path, Nr + 1);
    return calls::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Does no check of its own, so callers test the flag first. The stored time-outs may stay, as the
// next ComOpen overwrites them.
void Release(unsigned int Nr) {
    calls::CloseHandle(hComFile[Nr]);
    hComFile[Nr] = nullptr;
    bIsOpen[Nr] = 0;
}

}  // namespace

// Resets the dialog's port index only; ports already open stay open until ComClose or ComExit.
int ComInit() {
    PortNum = -1;
    return 1;
}

int ComExit() {
    for (unsigned int i = 0; i < kPorts; ++i)
        if (bIsOpen[i]) Release(i);
    return 1;
}

int ComOpen(unsigned int Nr, int Baud, int Parity, int Stopbits, int Databits) {
    // The table is needed because Win32 numbers parities differently: code 1 is even here, while
    // Win32's 1 is ODDPARITY.
    static const int iPMode[] = {NOPARITY, EVENPARITY, ODDPARITY, SPACEPARITY, MARKPARITY};
    // Four entries cover every result of Stopbits & 3, so no stop-bit code can index past the end;
    // 5, for example, counts as 1.
    static const int iSMode[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS, ONESTOPBIT};

    if (Nr >= kPorts || bIsOpen[Nr]) return 0;
    // The time-outs divide by the baud rate and the parity code indexes iPMode.
    if (Baud <= 0 || Parity < 0 || Parity > 4) return 0;

    HANDLE h = OpenDevice(Nr);
    if (h == INVALID_HANDLE_VALUE) return 0;

    DCB dcb;
    // Fields not set below stay zero, which leaves CTS, DSR and XON/XOFF flow control off.
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = static_cast<DWORD>(Baud);
    dcb.fBinary = 1;
    dcb.fParity = Parity != 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = (Databits == 0 || Databits == 7) ? 7 : 8;
    dcb.Parity = static_cast<BYTE>(iPMode[Parity]);
    dcb.StopBits = static_cast<BYTE>(iSMode[Stopbits & 3]);
    // The handle is not in the table yet, so a failure has to close it here; ComExit would not
    // find it.
    if (!calls::SetCommState(h, &dcb)) {
        calls::CloseHandle(h);
        return 0;
    }

    // q: twelve bit times in whole milliseconds.
    const DWORD q = static_cast<DWORD>(12000 / Baud);
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;  // with both totals 0: return at once
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    // Win32 allows multiplier times bytes plus constant. At 9600 baud q is 1, so ten bytes get 2 *
    // 10 + 3 = 23 ms. At 115200 baud q is 0, and the additions keep both values from being zero,
    // which would mean no write time-out at all.
    timeouts.WriteTotalTimeoutMultiplier = q + 1;
    timeouts.WriteTotalTimeoutConstant = q + 2;
    if (!calls::SetCommTimeouts(h, &timeouts)) {
        calls::CloseHandle(h);
        return 0;
    }

    hComFile[Nr] = h;
    gTimeouts[Nr] = timeouts;
    bIsOpen[Nr] = 1;
    return 1;
}

int ComClose(unsigned int Nr) {
    if (!IsOpen(Nr)) return 0;
    Release(Nr);
    return 1;
}

// The caller sets iCount beforehand and provides iMaxPorts entries in pMode. Each port not held
// here is really opened for a moment.
void ComDetectPorts(int& iCount, int* pMode, int iMaxPorts) {
    for (int i = 0; i < iMaxPorts; ++i) {
        const auto Nr = static_cast<unsigned int>(i);
        // A port held here must be recognised first, because the exclusive open below would fail
        // on it and code it 2.
        if (IsOpen(Nr)) {
            pMode[i] = 1;
            ++iCount;
            continue;
        }
        HANDLE h = OpenDevice(Nr);
        if (h != INVALID_HANDLE_VALUE) {
            calls::CloseHandle(h);
            pMode[i] = 1;
            ++iCount;
        } else if (calls::GetLastError() == ERROR_FILE_NOT_FOUND) {
            pMode[i] = 0;
        } else {
            // Any error other than a missing device, such as access denied while another program
            // holds the port, still shows that the port exists.
            pMode[i] = 2;
            ++iCount;
        }
    }
}

int ComRead(unsigned int Nr) {
    if (!IsOpen(Nr)) return -1;
    unsigned char byte = 0;
    DWORD got = 0;
    // With the time-outs of ComOpen an empty queue is a successful read of 0 bytes, so the count
    // must be tested too. A received zero byte returns 0, distinct from -1.
    if (!calls::ReadFile(hComFile[Nr], &byte, 1, &got, nullptr) || got != 1) return -1;
    return byte;
}

int ComRead(unsigned int Nr, void* pBuffer, int iMax) {
    if (!IsOpen(Nr) || iMax < 0) return 0;
    DWORD got = 0;
    // A failed read leaves the count at 0 and looks like an empty queue; ComReadWait tells the two
    // apart.
    calls::ReadFile(hComFile[Nr], pBuffer, static_cast<DWORD>(iMax), &got, nullptr);
    return static_cast<int>(got);
}

int ComReadWait(unsigned int Nr, void* pBuffer, int iMax, unsigned int waitMs) {
    if (!IsOpen(Nr) || iMax < 0) return -1;
    if (waitMs == 0) {
        DWORD got = 0;
        return calls::ReadFile(hComFile[Nr], pBuffer, static_cast<DWORD>(iMax), &got, nullptr) ? static_cast<int>(got)
                                                                                               : -1;
    }
    // Windows' read that returns as soon as a byte is there, or after the constant.
    COMMTIMEOUTS waiting = gTimeouts[Nr];
    waiting.ReadIntervalTimeout = MAXDWORD;
    waiting.ReadTotalTimeoutMultiplier = MAXDWORD;
    // Win32 gives this combination its special meaning only for a constant above 0 and below
    // MAXDWORD. Hence the cut to MAXDWORD - 1 here and the separate path for a zero wait above.
    waiting.ReadTotalTimeoutConstant = waitMs < MAXDWORD ? waitMs : MAXDWORD - 1;
    if (!calls::SetCommTimeouts(hComFile[Nr], &waiting)) return -1;
    DWORD got = 0;
    const BOOL ok = calls::ReadFile(hComFile[Nr], pBuffer, static_cast<DWORD>(iMax), &got, nullptr);
    // A port that went away refuses this too; its next call fails anyway.
    calls::SetCommTimeouts(hComFile[Nr], &gTimeouts[Nr]);
    // The result is that of the read, saved before the time-outs were put back.
    return ok ? static_cast<int>(got) : -1;
}

int ComWrite(unsigned int Nr, int Zeichen) {
    if (!IsOpen(Nr)) return 0;
    // Only the low eight bits go out: 321 is sent as 65, and -1 as 255.
    const auto byte = static_cast<unsigned char>(Zeichen & 0xFF);
    DWORD written = 0;
    calls::WriteFile(hComFile[Nr], &byte, 1, &written, nullptr);
    return static_cast<int>(written);
}

int ComWrite(unsigned int Nr, const void* pBuffer, int iLen) {
    if (!IsOpen(Nr) || iLen < 0) return 0;
    DWORD written = 0;
    // A write that runs into its time-out can return fewer bytes than iLen, so the caller has to
    // compare the count.
    calls::WriteFile(hComFile[Nr], pBuffer, static_cast<DWORD>(iLen), &written, nullptr);
    return static_cast<int>(written);
}

namespace {

// `stat` is filled only when this returns true. ClearCommError also resets the port's error flags,
// which are dropped here.
bool QueryQueues(unsigned int Nr, COMSTAT& stat) {
    DWORD errors = 0;
    return IsOpen(Nr) && calls::ClearCommError(hComFile[Nr], &errors, &stat);
}

}  // namespace

// 0 stands for an empty queue as well as for a closed port or a failed query.
int ComGetReadCount(unsigned int Nr) {
    COMSTAT stat;
    return QueryQueues(Nr, stat) ? static_cast<int>(stat.cbInQue) : 0;
}

int ComGetWriteCount(unsigned int Nr) {
    COMSTAT stat;
    return QueryQueues(Nr, stat) ? static_cast<int>(stat.cbOutQue) : 0;
}

int ComPurgeRead(unsigned int Nr) { return IsOpen(Nr) && calls::PurgeComm(hComFile[Nr], PURGE_RXCLEAR) ? 1 : 0; }
