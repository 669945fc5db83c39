// SPDX-License-Identifier: MIT
// The trace's file on Windows: opened once for appending, shared with
// readers and other writers, and written to by one WriteFile a line, which
// FILE_APPEND_DATA puts at the file's end whole. The calls here keep the
// traced call's own last error: a program reads it after the call, and the
// trace must not change what it reads.
#include "trace_sink.h"

#include "wide_names.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace serial::posix::trace_detail {
namespace {

HANDLE gFile = INVALID_HANDLE_VALUE;
SRWLOCK gStartLock = SRWLOCK_INIT;

// The system's words for a Windows error, on one line.
std::string Reason(DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    return std::string(text, n) + (n ? " " : "") + "(Windows error " + std::to_string(code) + ")";
}

// Writes all of p, or says why not.
bool WriteAll(HANDLE h, const char* p, std::size_t n, DWORD& error) {
    while (n > 0) {
        DWORD done = 0;
        if (!WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr)) {
            error = GetLastError();
            return false;
        }
        if (done == 0) {
            error = ERROR_WRITE_FAULT;
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

// The program's name, as the Linux program's messages begin:
// "tolvo_serial_io", without its folder and its ".exe".
std::string ProgramName() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name(path, n < sizeof path ? n : 0);
    const std::size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
    return name.empty() ? "tolvo_serial" : name;
}

}  // namespace

StartLock::StartLock() { AcquireSRWLockExclusive(&gStartLock); }
StartLock::~StartLock() { ReleaseSRWLockExclusive(&gStartLock); }

void Say(const std::string& text) {
    const DWORD kept = GetLastError();
    const std::string line = ProgramName() + ": " + text + "\r\n";
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD error = 0;
    if (err != INVALID_HANDLE_VALUE && err != nullptr) (void)WriteAll(err, line.data(), line.size(), error);
    SetLastError(kept);
}

bool OpenSink(const char* path, std::string& why) {
    const DWORD kept = GetLastError();
    if (std::strcmp(path, "-") == 0) {
        gFile = GetStdHandle(STD_ERROR_HANDLE);
        if (gFile == INVALID_HANDLE_VALUE || gFile == nullptr) why = "the program has no standard error";
    } else {
        // The variable as Windows holds it, in UTF-16: getenv gives it in the
        // ANSI code page, which may hold none of a name's letters.
        const wchar_t* wide = _wgetenv(L"TOLVO_SERIAL_TRACE");
        const std::wstring name = wide ? std::wstring(wide) : serial::net::Utf16(path);
        gFile = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (gFile == INVALID_HANDLE_VALUE) why = Reason(GetLastError());
    }
    const bool ok = gFile != INVALID_HANDLE_VALUE && gFile != nullptr;
    SetLastError(kept);
    return ok;
}

void WriteSink(const char* p, std::size_t n) {
    const DWORD kept = GetLastError();
    DWORD error = 0;
    if (!WriteAll(gFile, p, n, error)) Stop(Reason(error));
    SetLastError(kept);
}

}  // namespace serial::posix::trace_detail
