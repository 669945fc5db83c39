// SPDX-License-Identifier: MIT
// What the configuration's reader (network_config.cpp, the same on every
// platform) asks of the platform: how it reads an address, what an absolute
// file name is, how a file is read and looked at, and where the files are
// (ConfigFiles, network_config.h). Each platform has its own source of these,
// network_config_files_posix.cpp and network_config_files_win.cpp.
#ifndef TOLVO_NETWORK_CONFIG_FILES_H
#define TOLVO_NETWORK_CONFIG_FILES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace serial::net {

constexpr std::size_t kMaxFileBytes = 256 * 1024;  // far more than 128 lines

// How the platform's own parser of addresses reads a host: a dotted quad,
// another of the IPv4 forms it takes (0177.0.0.1, 0x7f.1, 2130706433,
// 127.1), or no IPv4 address.
enum class Ipv4Form { DottedQuad, Other, None };
Ipv4Form Ipv4FormOf(const std::string& host);
bool IsIpv6Address(const std::string& host);

// A name that does not depend on the directory (or the drive) the program
// was started in.
bool IsAbsolutePath(std::string_view v);

// Adds what one read got; true once the file is longer than is read, and
// `out` then ends at its last whole line.
bool Append(std::string& out, const char* buf, std::size_t n);

// The file's text by the platform's `read` (into the buffer: the count, 0
// at the file's end, -1 when it failed) up to kMaxFileBytes: `cut` when the
// file is longer, and `out` then ends at its last whole line. False when a
// read failed: a read that fails is not the file's end, and what was read
// may be a part of it, so none of it is taken, as for a file that cannot
// be opened.
template <class Read>
bool ReadText(Read read, std::string& out, bool& cut) {
    out.clear();
    cut = false;
    char buf[4096];
    for (;;) {
        const long r = read(buf, sizeof buf);
        if (r < 0) return false;
        if (r == 0 || (cut = Append(out, buf, static_cast<std::size_t>(r)))) return true;
    }
}

// `cut`: the file is longer than is read; `out` then ends at its last whole
// line. A file that is not there (nor its directory) adds nothing; one that
// is there but cannot be read says why in `why`.
bool ReadSmallFile(const std::string& path, std::string& out, bool& cut, std::string& why);

// Whether other accounts may read the file, where the file's mode tells it.
bool OthersMayRead(const std::string& path);

}  // namespace serial::net

#endif
