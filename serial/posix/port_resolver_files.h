// SPDX-License-Identifier: MIT
// What the resolver (port_resolver.cpp, the same on every platform) asks of
// the platform: how a file of the configuration is looked at without reading
// it, and the lock of the one reading. Each platform has its own source of
// these, port_resolver_posix.cpp and port_resolver_win.cpp.
#ifndef TOLVO_PORT_RESOLVER_FILES_H
#define TOLVO_PORT_RESOLVER_FILES_H

#include <algorithm>
#include <iterator>
#include <string>

namespace serial::posix {

// One file as the platform's stat found it: what of it changes when the
// file is written again or another is put in its place.
struct FileState {
    bool present = false;
    unsigned long long marks[7] = {};

    bool operator==(const FileState& o) const {
        return present == o.present && std::equal(std::begin(marks), std::end(marks), std::begin(o.marks));
    }
};

FileState StateOf(const std::string& file);

// Held while the reading is looked at or made. (The MinGW-w64 runtime of
// the Windows build has no std::mutex.)
class ResolverLock {
public:
    ResolverLock();
    ~ResolverLock();
    ResolverLock(const ResolverLock&) = delete;
    ResolverLock& operator=(const ResolverLock&) = delete;
};

}  // namespace serial::posix

#endif
