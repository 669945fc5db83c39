// SPDX-License-Identifier: MIT
// The serial port table: COM 1-128 addressed by a port index 0-127.
//
// Every result is an int: 1 for success and 0 for failure, a byte count for
// reads, writes and queue queries, or -1 when the single-byte read got no
// byte. An index above 127 (and so -1) or a closed port fails at once,
// without touching the device.
#ifndef TOLVO_COMTOOLS_H
#define TOLVO_COMTOOLS_H

// Port index of the port the dialog works with, -1 while none is in use.
extern int PortNum;

int ComInit();
int ComExit();
// Parity code: 0 none, 1 even, 2 odd, 3 space, 4 mark. Stop-bit code, low two
// bits: 0 one, 1 one and a half, 2 two, 3 one. Data-bit code: 0 or 7 gives 7
// data bits, anything else 8.
int ComOpen(unsigned int Nr, int Baud, int Parity, int Stopbits, int Databits);
int ComClose(unsigned int Nr);
// Per probed port: 0 no such port, 1 present (or held open here), 2 present
// but not available now. iCount is only incremented, by the ports coded 1 or 2.
void ComDetectPorts(int& iCount, int* pMode, int iMaxPorts);
int ComRead(unsigned int Nr);
int ComRead(unsigned int Nr, void* pBuffer, int iMax);
// Waits at most waitMs for bytes to come (0: not at all), then reads what is
// queued, at most iMax: the count, 0 when none came, -1 when the read failed
// (the device hung up or went away).
int ComReadWait(unsigned int Nr, void* pBuffer, int iMax, unsigned int waitMs);
int ComWrite(unsigned int Nr, int Zeichen);
int ComWrite(unsigned int Nr, const void* pBuffer, int iLen);
int ComGetReadCount(unsigned int Nr);
// Discards everything received and not yet read: 1 when done, else 0.
int ComPurgeRead(unsigned int Nr);
int ComGetWriteCount(unsigned int Nr);

#endif
