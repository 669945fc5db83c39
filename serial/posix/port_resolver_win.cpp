// SPDX-License-Identifier: MIT
// The resolver on Windows: a file looked at by GetFileAttributesEx, the
// lock an SRW lock. A COM name that is no network port is kernel32's.
#include "port_resolver_files.h"
#include "wide_names.h"

#include <winsock2.h>
#include <windows.h>

namespace serial::posix {
namespace {

SRWLOCK gLock = SRWLOCK_INIT;

}  // namespace

// Windows tells no inode and no change time: the size, the time of the last
// write, and the creation time, which a file put in place by a move keeps
// from where it was made.
FileState StateOf(const std::string& file) {
    FileState s;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(serial::net::Utf16(file).c_str(), GetFileExInfoStandard, &a)) return s;
    const auto whole = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
    s.present = true;
    s.marks[0] = whole(a.nFileSizeHigh, a.nFileSizeLow);
    s.marks[1] = whole(a.ftLastWriteTime.dwHighDateTime, a.ftLastWriteTime.dwLowDateTime);
    s.marks[2] = whole(a.ftCreationTime.dwHighDateTime, a.ftCreationTime.dwLowDateTime);
    return s;
}

ResolverLock::ResolverLock() { AcquireSRWLockExclusive(&gLock); }
ResolverLock::~ResolverLock() { ReleaseSRWLockExclusive(&gLock); }

}  // namespace serial::posix
