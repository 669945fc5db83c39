// SPDX-License-Identifier: MIT
// What a COM number stands for: a network port when the configuration names
// it, else its tty device node. Every part of the program that asks goes
// through here, so the configuration is read once per process and again only
// when one of its files changed (told by a stat, not by reading it again).
// Asking allocates nothing while the files stay as they were: ComOpen and
// ComClose of a tty must not, network ports configured or not.
#ifndef TOLVO_PORT_RESOLVER_H
#define TOLVO_PORT_RESOLVER_H

#include "device_names.h"
#include "network_config.h"

#include <cstddef>
#include <memory>
#include <ostream>
#include <utility>

namespace serial::posix {

// A configured network port, kept valid by the reading of the files it came
// from for as long as this is held (a newer reading does not disturb it).
class NetworkPortRef {
public:
    NetworkPortRef() = default;
    NetworkPortRef(std::shared_ptr<const serial::net::NetworkConfig> config, const serial::net::NetworkPort* port)
        : config_(std::move(config)), port_(port) {}
    explicit operator bool() const { return port_ != nullptr; }
    const serial::net::NetworkPort& operator*() const { return *port_; }
    const serial::net::NetworkPort* operator->() const { return port_; }

private:
    std::shared_ptr<const serial::net::NetworkConfig> config_;
    const serial::net::NetworkPort* port_ = nullptr;
};

// The network port configured for COM `com`; empty for a tty's number and
// for any number outside 1-128. While a HeldAnswer for `com` lives on the
// calling thread, its answer, whatever the files say meanwhile.
NetworkPortRef NetworkPortOf(int com);

// One answer to what COM `com` is, held for the calls of the thread that
// makes this, until it ends: a caller that decides by the answer (whether
// an open may take long) and then opens has both go by the same one, even
// when the configuration changes between the two. Held ones nest.
class HeldAnswer {
public:
    HeldAnswer(int com, NetworkPortRef network);
    ~HeldAnswer();
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;

private:
    friend NetworkPortRef NetworkPortOf(int com);
    int com_;
    NetworkPortRef network_;
    const HeldAnswer* outer_;
};

// The configuration as last read, with the problems its files had; read
// again first when a file changed.
std::shared_ptr<const serial::net::NetworkConfig> NetworkPorts();

// The configuration's problems, one line each, FILE:LINE first: what
// tolvo_serial_ports and tolvo_serial_io tell before anything else.
void PrintNetworkProblems(std::ostream& out);

// The POSIX layer's (port_resolver_posix.cpp); the Windows program's other
// COM names are kernel32's.
struct ResolvedPort {
    // Mapped: a port, the network one when `network` is set, else the tty
    // whose node was written to `path`.
    tty::NameResult name = tty::NameResult::BadName;
    NetworkPortRef network;
};

// A "\\.\COMn" name resolved.
ResolvedPort Resolve(const char* win32Name, char* path, std::size_t pathLen);

}  // namespace serial::posix

#endif
