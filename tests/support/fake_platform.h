// SPDX-License-Identifier: MIT
// A recording stand-in for the Win32 serial calls, linked in place of the
// real layer so the port table's calls and records can be inspected.
#ifndef TOLVO_TEST_FAKE_PLATFORM_H
#define TOLVO_TEST_FAKE_PLATFORM_H

#include "win32_serial.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct Call {
    std::string fn;
    HANDLE handle = nullptr;
    std::string path;  // CreateFileA
    DWORD count = 0;   // bytes asked to read or write; PurgeComm's flags
};

struct Platform {
    std::vector<Call> calls;

    // What the calls do.
    std::map<std::string, DWORD> openError;  // device path -> error of its CreateFileA
    bool failCommState = false;
    bool failTimeouts = false;
    bool failClearCommError = false;
    bool failPurge = false;
    bool failRead = false;
    std::deque<unsigned char> input;  // bytes waiting to be read
    DWORD writeLimit = MAXDWORD;      // at most this many bytes go out per write
    DWORD inQue = 0;
    DWORD outQue = 0;

    // What the calls saw.
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD access = 0, share = 0, disposition = 0, flags = 0;
    std::vector<unsigned char> written;
    std::set<HANDLE> open;
    std::intptr_t nextHandle = 0x1000;

    std::vector<std::string> Names() const {
        std::vector<std::string> n;
        for (const Call& c : calls) n.push_back(c.fn);
        return n;
    }
};

Platform& P();
void Reset();

}  // namespace fake

#endif
