// SPDX-License-Identifier: MIT
// The resolver on POSIX systems: a file looked at by stat(), the lock a
// std::mutex, and a COM name that is no network port a tty device node.
#include "port_resolver.h"
#include "port_resolver_files.h"

#include <mutex>
#include <sys/stat.h>

namespace serial::posix {
namespace {

std::mutex& TheMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// A file put in place by rename is another inode, one written again has
// another size or modification time, and one written again with the same
// size and its time set back (cp -p, rsync -t) another change time, which
// no program can set.
FileState StateOf(const std::string& file) {
    FileState s;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return s;
    s.present = true;
    const unsigned long long marks[] = {st.st_dev,
                                        st.st_ino,
                                        static_cast<unsigned long long>(st.st_size),
                                        static_cast<unsigned long long>(st.st_mtim.tv_sec),
                                        static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                                        static_cast<unsigned long long>(st.st_ctim.tv_sec),
                                        static_cast<unsigned long long>(st.st_ctim.tv_nsec)};
    static_assert(sizeof marks == sizeof s.marks, "every mark kept");
    std::copy(std::begin(marks), std::end(marks), std::begin(s.marks));
    return s;
}

ResolverLock::ResolverLock() { TheMutex().lock(); }
ResolverLock::~ResolverLock() { TheMutex().unlock(); }

ResolvedPort Resolve(const char* win32Name, char* path, std::size_t pathLen) {
    ResolvedPort r;
    r.network = NetworkPortOf(tty::ComNumberOf(win32Name));
    r.name = r.network ? tty::NameResult::Mapped : tty::DevicePathFor(win32Name, path, pathLen);
    return r;
}

}  // namespace serial::posix
