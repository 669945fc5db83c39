// SPDX-License-Identifier: MIT
#include "port_resolver.h"

#include "safe_text.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace serial::posix {
namespace {

// What serial::net::ConfigFiles() builds the names of the files from: when one
// of these changes, the files are others.
#ifdef _WIN32
constexpr const char* kNamingVariables[] = {"ProgramData", "APPDATA"};
#else
constexpr const char* kNamingVariables[] = {"TOLVO_NETWORK_PORTS_ROOT", "XDG_CONFIG_HOME", "HOME"};
#endif
constexpr std::size_t kVariables = sizeof kNamingVariables / sizeof kNamingVariables[0];

// One file as its stat found it: a file put in place by rename is another
// inode, one written again has another size or modification time, and one
// written again with the same size and its time set back (cp -p, rsync -t)
// another change time, which no program can set.
#ifdef _WIN32
// Windows tells no inode and no change time: the size, the time of the last
// write, and the creation time, which a file put in place by a move keeps
// from where it was made.
struct FileState {
    bool present = false;
    unsigned long long size = 0, written = 0, created = 0;

    bool operator==(const FileState& o) const {
        return present == o.present && size == o.size && written == o.written && created == o.created;
    }
};

FileState StateOf(const std::string& file) {
    FileState s;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &a)) return s;
    const auto whole = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
    s.present = true;
    s.size = whole(a.nFileSizeHigh, a.nFileSizeLow);
    s.written = whole(a.ftLastWriteTime.dwHighDateTime, a.ftLastWriteTime.dwLowDateTime);
    s.created = whole(a.ftCreationTime.dwHighDateTime, a.ftCreationTime.dwLowDateTime);
    return s;
}

// The MinGW-w64 runtime of the Windows build has no std::mutex.
class Mutex {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
struct FileState {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const FileState& o) const {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileState StateOf(const std::string& file) {
    FileState s;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

using Mutex = std::mutex;
#endif

class Resolver {
public:
    std::shared_ptr<const serial::net::NetworkConfig> Current() {
        std::lock_guard<Mutex> hold(m_);
        if (!config_ || !Unchanged()) Read();
        return config_;
    }

private:
    // Compares without building a string: this runs on every open.
    bool Unchanged() const {
        for (std::size_t i = 0; i < kVariables; ++i) {
            const char* now = std::getenv(kNamingVariables[i]);
            if ((now != nullptr) != set_[i] || (now && values_[i] != now)) return false;
        }
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (!(StateOf(files_[i]) == seen_[i])) return false;
        return true;
    }

    // The files are looked at before they are read: one that changes while
    // it is read is read again at the next call.
    void Read() {
        for (std::size_t i = 0; i < kVariables; ++i) {
            const char* now = std::getenv(kNamingVariables[i]);
            set_[i] = now != nullptr;
            values_[i] = now ? now : "";
        }
        files_ = serial::net::ConfigFiles();
        seen_.clear();
        for (const std::string& f : files_) seen_.push_back(StateOf(f));
        config_ = std::make_shared<const serial::net::NetworkConfig>(serial::net::LoadNetworkConfig());
    }

    Mutex m_;
    bool set_[kVariables] = {};
    std::string values_[kVariables];
    std::vector<std::string> files_;
    std::vector<FileState> seen_;
    std::shared_ptr<const serial::net::NetworkConfig> config_;
};

Resolver& TheResolver() {
    static Resolver resolver;
    return resolver;
}

thread_local const HeldAnswer* gHeld = nullptr;

}  // namespace

HeldAnswer::HeldAnswer(int com, NetworkPortRef network) : com_(com), network_(std::move(network)), outer_(gHeld) {
    gHeld = this;
}
HeldAnswer::~HeldAnswer() { gHeld = outer_; }

std::shared_ptr<const serial::net::NetworkConfig> NetworkPorts() { return TheResolver().Current(); }

NetworkPortRef NetworkPortOf(int com) {
    if (com < 1 || com > tty::kMaxComNumber) return {};
    for (const HeldAnswer* held = gHeld; held; held = held->outer_)
        if (held->com_ == com) return held->network_;
    std::shared_ptr<const serial::net::NetworkConfig> config = NetworkPorts();
    const auto it = config->ports.find(com);
    if (it == config->ports.end()) return {};
    const serial::net::NetworkPort* port = &it->second;
    return NetworkPortRef(std::move(config), port);
}

void PrintNetworkProblems(std::ostream& out) {
    // Held here: a range-for would let go of the reading before its loop.
    const auto config = NetworkPorts();
    for (const auto& p : config->problems) {
        if (p.line == 0)
            out << text::SafeText(p.file) << ": " << p.what << '\n';
        else
            out << text::SafeText(p.file) << ':' << p.line << ": " << p.what << (p.ignored ? "; the line is ignored\n" : "\n");
    }
}

#ifndef _WIN32
ResolvedPort Resolve(const char* win32Name, char* path, std::size_t pathLen) {
    ResolvedPort r;
    r.network = NetworkPortOf(tty::ComNumberOf(win32Name));
    r.name = r.network ? tty::NameResult::Mapped : tty::DevicePathFor(win32Name, path, pathLen);
    return r;
}

#endif

}  // namespace serial::posix
