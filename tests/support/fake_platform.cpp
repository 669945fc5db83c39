// SPDX-License-Identifier: MIT
#include "fake_platform.h"

#include <cstring>

namespace fake {

namespace {
// Answers the Win32 serial calls from one in-memory record: calls on a port log themselves there,
// take their outcome from what a test has set, and keep what they were given. Tests reach the same
// record through P(), setting it before the code under test runs and reading it afterwards. It
// carries over from test to test until Reset.
Platform gPlatform;
DWORD gLastError = 0;
}  // namespace

Platform& P() { return gPlatform; }

void Reset() {
    gPlatform = Platform{};
    gLastError = 0;
}

}  // namespace fake

using fake::P;

DWORD GetLastError() { return fake::gLastError; }
void SetLastError(DWORD e) { fake::gLastError = e; }

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
    auto& p = P();
    // Logged before the outcome is known, so a refused open shows up too, with a null handle.
    p.calls.push_back({"CreateFileA", nullptr, name, 0});
    p.access = access;
    p.share = share;
    p.disposition = disposition;
    p.flags = flags;
    auto e = p.openError.find(name);
    if (e != p.openError.end()) {
        fake::gLastError = e->second;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = reinterpret_cast<HANDLE>(p.nextHandle);
    // Values run 0x1000, 0x1010 and so on, and are not reused before Reset, so a second
    // CloseHandle on one returns FALSE.
    p.nextHandle += 0x10;
    p.open.insert(h);
    p.calls.back().handle = h;
    return h;
}

BOOL CloseHandle(HANDLE h) {
    P().calls.push_back({"CloseHandle", h, "", 0});
    return P().open.erase(h) ? TRUE : FALSE;
}

BOOL SetCommState(HANDLE h, LPDCB dcb) {
    P().calls.push_back({"SetCommState", h, "", 0});
    P().dcb = *dcb;
    return P().failCommState ? FALSE : TRUE;
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    P().calls.push_back({"SetCommTimeouts", h, "", 0});
    P().timeouts = *t;
    return P().failTimeouts ? FALSE : TRUE;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED) {
    auto& p = P();
    p.calls.push_back({"ReadFile", h, "", n});
    *got = 0;
    if (p.failRead) return FALSE;
    auto* out = static_cast<unsigned char*>(buf);
    // With 3 bytes waiting and 10 asked for, it succeeds with 3; with none waiting, it succeeds
    // with 0.
    while (*got < n && !p.input.empty()) {
        out[(*got)++] = p.input.front();
        p.input.pop_front();
    }
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, LPOVERLAPPED) {
    auto& p = P();
    p.calls.push_back({"WriteFile", h, "", n});
    // A limit of 3 turns a 5-byte write into a successful one of 3.
    const DWORD take = n < p.writeLimit ? n : p.writeLimit;
    const auto* in = static_cast<const unsigned char*>(buf);
    p.written.insert(p.written.end(), in, in + take);
    *written = take;
    return TRUE;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    auto& p = P();
    p.calls.push_back({"PurgeComm", h, "", flags});
    if (p.failPurge) return FALSE;
    if (flags & PURGE_RXCLEAR) {
        p.input.clear();
        p.inQue = 0;
    }
    return TRUE;
}

BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
    auto& p = P();
    p.calls.push_back({"ClearCommError", h, "", 0});
    if (p.failClearCommError) return FALSE;
    *errors = 0;
    std::memset(stat, 0, sizeof *stat);
    // Set by the test on its own, not counted from `input`.
    stat->cbInQue = p.inQue;
    stat->cbOutQue = p.outQue;
    return TRUE;
}
