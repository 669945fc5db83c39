// SPDX-License-Identifier: MIT
// Network serial ports: which COM numbers name a port on a serial device
// server or a ser2net host instead of a device node, read from the system's
// file and the user's own, one line per port:
//   COM URL [KEY=VALUE...]     e.g.  100 rfc2217://pi-lab-3:2001 connect-timeout=2000
// URL is rfc2217://HOST:PORT, tcp://HOST:PORT or either with +tls after the
// scheme; HOST a name, an IPv4 address or a bracketed IPv6 address. "#"
// at the start of a line or after a blank starts a comment (one inside a
// word, a file name's, is part of it). A bad line is reported and skipped,
// never fatal.
#ifndef TOLVO_NETWORK_CONFIG_H
#define TOLVO_NETWORK_CONFIG_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace serial::net {

enum class Mode { Rfc2217, RawTcp };

struct NetworkPort {
    int com = 0;
    std::string url;   // as written, checked: only the characters a URL here may hold
    Mode mode = Mode::Rfc2217;
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 address
    std::string port;  // decimal, 1-65535
    int connectTimeoutMs = 2000;
    // How long the open waits for each answer of the server (negotiation,
    // line settings, purge); an unanswered setting is named, not fatal.
    int replyTimeoutMs = 250;
    // Raw TCP: how long the open watches for a server that greets and closes
    // (one that serves another client already).
    int greetingWaitMs = 100;
    std::string ca, cert, key;  // TLS: files of the CA or server certificate, our certificate and key
    std::string file;           // where it was configured
    int line = 0;
};

struct ConfigProblem {
    std::string file;
    int line = 0;  // 0: the file as a whole
    std::string what;
    bool ignored = true;  // the line is left out; else it stands, and this is a warning
};

struct NetworkConfig {
    std::map<int, NetworkPort> ports;  // by COM number
    std::vector<ConfigProblem> problems;
};

// Adds the ports of one file's text to `config`, a line naming a COM number
// already there taking its place (so the file read last wins); one named
// twice in the same text is reported at the later line, which wins too. A
// key file that others may read is warned of.
void ParseNetworkPorts(std::string_view text, const std::string& fileName, NetworkConfig& config);

// The system's file, in the configuration directory the build was set up
// for: /etc/tolvo-serial-sample/network-ports in the package, where
// `cmake --install` puts it for the prefix /usr; under the prefix for
// another (/usr/local/etc/...).
std::string SystemConfigFile();

// The system's file, then the user's ($XDG_CONFIG_HOME, else ~/.config,
// /tolvo-serial-sample/network-ports). TOLVO_NETWORK_PORTS_ROOT, when set,
// is put before the system file's path (a test's own tree). A file that
// does not exist adds nothing. (On Windows: %ProgramData%'s, then
// %APPDATA%'s.)
std::vector<std::string> ConfigFiles();
// The environment variables ConfigFiles() builds the names from: when one
// of them changes, the files are others.
const std::vector<const char*>& ConfigFileVariables();
NetworkConfig LoadNetworkConfig();

// Which COM numbers are network ports is asked of the resolver
// (../port_resolver.h), which keeps one reading of these files.

// "rfc2217", "raw TCP", with "+TLS".
std::string ModeName(const NetworkPort& p);
// "HOST:PORT", the IPv6 address in brackets.
std::string HostAndPort(const NetworkPort& p);

}  // namespace serial::net

#endif
