// SPDX-License-Identifier: MIT
#include "port_resolver.h"

#include "port_resolver_files.h"
#include "safe_text.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace serial::posix {
namespace {

class Resolver {
public:
    std::shared_ptr<const serial::net::NetworkConfig> Current() {
        const ResolverLock hold;
        if (!config_ || !Unchanged()) Read();
        return config_;
    }

private:
    // Compares without building a string: this runs on every open.
    bool Unchanged() const {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const char* now = std::getenv(names_[i]);
            if ((now != nullptr) != set_[i] || (now && values_[i] != now)) return false;
        }
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (!(StateOf(files_[i]) == seen_[i])) return false;
        return true;
    }

    // The files are looked at before they are read: one that changes while
    // it is read is read again at the next call.
    void Read() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const char* now = std::getenv(names_[i]);
            set_[i] = now != nullptr;
            values_[i] = now ? now : "";
        }
        files_ = serial::net::ConfigFiles();
        seen_.clear();
        for (const std::string& f : files_) seen_.push_back(StateOf(f));
        config_ = std::make_shared<const serial::net::NetworkConfig>(serial::net::LoadNetworkConfig());
    }

    // What serial::net::ConfigFiles() builds the names of the files from:
    // when one of these changes, the files are others.
    const std::vector<const char*>& names_ = serial::net::ConfigFileVariables();
    std::vector<bool> set_ = std::vector<bool>(names_.size());
    std::vector<std::string> values_ = std::vector<std::string>(names_.size());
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

}  // namespace serial::posix
