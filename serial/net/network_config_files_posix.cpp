// SPDX-License-Identifier: MIT
// The configuration's files on POSIX systems: under the configuration
// directory the build was set up for, and the user's by the base directory
// rules; read with open() and told by their mode.
#include "network_config.h"
#include "network_config_files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serial::net {
namespace {

// Why a file that open() refused with EACCES goes untold or is told. A
// directory above the program's own that cannot be searched (a ~/.config
// that another account's program left unreadable, a HOME not one's own)
// hides whether the file is there at all; nearly everyone who meets that has
// no such file, and a warning on every run would only be noise. A file that
// is there, or the program's own directory that is there but cannot be
// searched, is a configuration left unread: that is told.
std::string RefusedFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return std::string("cannot be read: ") + std::strerror(EACCES);
    if (errno != EACCES) return {};
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || stat(path.substr(0, slash).c_str(), &st) != 0) return {};
    return std::string("cannot be read: its directory cannot be searched (") + std::strerror(EACCES) + ")";
}

}  // namespace

Ipv4Form Ipv4FormOf(const std::string& host) {
    unsigned char quad[4];
    if (inet_pton(AF_INET, host.c_str(), quad) == 1) return Ipv4Form::DottedQuad;
    in_addr any;
    return inet_aton(host.c_str(), &any) != 0 ? Ipv4Form::Other : Ipv4Form::None;
}

bool IsIpv6Address(const std::string& host) {
    unsigned char v6[16];
    return inet_pton(AF_INET6, host.c_str(), v6) == 1;
}

bool IsAbsolutePath(std::string_view v) { return !v.empty() && v[0] == '/'; }

bool ReadSmallFile(const std::string& path, std::string& out, bool& cut, std::string& why) {
    why.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        if (e == EACCES)
            why = RefusedFile(path);
        else if (e != ENOENT && e != ENOTDIR)
            why = std::string("cannot be read: ") + std::strerror(e);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "is not a regular file";
        close(fd);
        return false;
    }
    const bool read = ReadText(
        [&](char* buf, std::size_t n) -> long {
            for (;;) {
                const ssize_t r = ::read(fd, buf, n);
                if (r >= 0 || errno != EINTR) return r;
            }
        },
        out, cut);
    if (!read) why = std::string("cannot be read: ") + std::strerror(errno);
    close(fd);
    return read;
}

bool OthersMayRead(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH);
}

std::string SystemConfigFile() { return TOLVO_SYSCONFDIR "/tolvo-serial-sample/network-ports"; }

std::vector<std::string> ConfigFiles() {
    std::vector<std::string> files;
    const char* root = std::getenv("TOLVO_NETWORK_PORTS_ROOT");
    files.push_back(std::string(root ? root : "") + SystemConfigFile());
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    if (xdg && xdg[0] == '/')
        files.push_back(std::string(xdg) + "/tolvo-serial-sample/network-ports");
    else if (home && home[0] == '/')
        files.push_back(std::string(home) + "/.config/tolvo-serial-sample/network-ports");
    return files;
}

const std::vector<const char*>& ConfigFileVariables() {
    static const std::vector<const char*> names = {"TOLVO_NETWORK_PORTS_ROOT", "XDG_CONFIG_HOME", "HOME"};
    return names;
}

}  // namespace serial::net
