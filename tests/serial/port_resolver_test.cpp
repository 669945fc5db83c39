// SPDX-License-Identifier: MIT
// Which kind of port a COM number is, asked of the one resolver: read again
// when the configuration changed, and allocating nothing while it did not,
// so that ComOpen and ComClose of a tty allocate nothing, network ports
// configured or not.
#include "ComTools.h"
#include "counted_allocations.h"
#include "device_names.h"
#include "port_resolver.h"
#include "pty_pair.h"
#include "ser2net.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kCom = 100;

std::string HostOf(int com) {
    const serial::posix::NetworkPortRef port = serial::posix::NetworkPortOf(com);
    return port ? port->host : "";
}

// Each step changes the files, or which files they are, and the next ask
// must see it. An ask in between with nothing changed must not read them.
TEST(PortResolver, AChangeOfTheConfigurationIsSeenAtTheNextAsk) {
    net_test::ConfigDir config;
    char tmpl[] = "/tmp/netport-other-XXXXXX";
    const std::string other = mkdtemp(tmpl);
    const std::string xdg = getenv("XDG_CONFIG_HOME");
    const std::string file = xdg + "/tolvo-serial-sample/network-ports";
    auto put = [](const std::string& path, const char* text) { std::ofstream(path) << text; };
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* host;  // COM 20's afterwards, "" for no network port
    };
    const Step steps[] = {
        {"no file", [] {}, ""},
        {"written", [&] { config.Write("20 tcp://first:1\n"); }, "first"},
        {"written again, longer", [&] { config.Write("20 tcp://second-one:1\n"); }, "second-one"},
        // The same size and times as the file it takes the place of: only its inode tells.
        {"another put in place by rename",
         [&] {
             struct stat old;
             ASSERT_EQ(stat(file.c_str(), &old), 0);
             put(file + ".new", "20 tcp://second-two:1\n");
             const timespec times[2] = {old.st_atim, old.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, (file + ".new").c_str(), times, 0), 0);
             ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
         },
         "second-two"},
        // Rewritten in place with the same size and its time set back (cp -p,
        // rsync -t): only its change time, which no program sets, tells.
        {"rewritten in place, its time set back",
         [&] {
             struct stat old;
             ASSERT_EQ(stat(file.c_str(), &old), 0);
             // The kernel stamps change times by a coarse clock: once a scratch
             // file's is later than the file's, the rewrite's is too.
             const std::string scratch = file + ".tick";
             for (int i = 0; i < 100000; ++i) {
                 put(scratch, "");
                 struct stat now;
                 ASSERT_EQ(stat(scratch.c_str(), &now), 0);
                 if (now.st_ctim.tv_sec != old.st_ctim.tv_sec || now.st_ctim.tv_nsec != old.st_ctim.tv_nsec) break;
             }
             unlink(scratch.c_str());
             put(file, "20 tcp://second-six:1\n");
             const timespec times[2] = {old.st_atim, old.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         "second-six"},
        {"another XDG_CONFIG_HOME",
         [&] {
             mkdir((other + "/tolvo-serial-sample").c_str(), 0755);
             put(other + "/tolvo-serial-sample/network-ports", "20 tcp://elsewhere:1\n");
             setenv("XDG_CONFIG_HOME", other.c_str(), 1);
         },
         "elsewhere"},
        {"the first XDG_CONFIG_HOME again", [&] { setenv("XDG_CONFIG_HOME", xdg.c_str(), 1); }, "second-six"},
        {"removed", [&] { unlink(file.c_str()); }, ""},
    };
    for (const Step& s : steps) {
        s.change();
        EXPECT_EQ(HostOf(20), s.host) << s.what;
        const long before = counted::allocations;
        const std::string again = HostOf(20);
        const long made = counted::allocations - before;  // every host here fits a string without allocating
        EXPECT_EQ(again, s.host) << s.what;
        EXPECT_EQ(made, 0) << s.what << ": asked again with nothing changed, the files were read again";
    }
    std::system(("rm -rf " + other).c_str());
}

TEST(PortResolver, ATtyAndANetworkPortAreTold) {
    net_test::ConfigDir config;
    config.Write("5 tcp://127.0.0.1:7000\n");
    struct Case {
        const char* name;
        serial::tty::NameResult result;
        bool network;
        const char* path;  // the tty's
    };
    const Case cases[] = {
        {"\\\\.\\COM5", serial::tty::NameResult::Mapped, true, ""},
        {"\\\\.\\COM6", serial::tty::NameResult::Mapped, false, "/dev/ttyS5"},
        {"\\\\.\\COM129", serial::tty::NameResult::NoSuchPort, false, ""},
        {"COM5", serial::tty::NameResult::BadName, false, ""},
    };
    for (const Case& c : cases) {
        char path[256] = "";
        const serial::posix::ResolvedPort r = serial::posix::Resolve(c.name, path, sizeof path);
        EXPECT_EQ(r.name, c.result) << c.name;
        EXPECT_EQ(static_cast<bool>(r.network), c.network) << c.name;
        if (c.result == serial::tty::NameResult::Mapped && !c.network) {
            EXPECT_STREQ(path, c.path) << c.name;
        }
    }
}

// A tty's untraced calls allocate nothing, whether network ports are
// configured or not: ComInit, the open with its set-state and set-timeouts
// (at another speed every other round, so that the line does change), a
// write, a read that finds nothing, the count of what came and the read
// that takes it, and the close. A network port's own open is not held to that: its
// connection, name lookup, TLS and any failure's words allocate.
TEST(OpenAllocations, ATtysCallsAllocateNothing) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
    net_test::ConfigDir config;
    struct Case {
        const char* what;
        const char* file;  // the user's network ports
    };
    const Case cases[] = {
        {"no file", nullptr},
        {"an empty file", ""},
        {"network ports on other numbers",
         "1 tcp://127.0.0.1:2001\n2 rfc2217+tls://server.example.org:2002 connect-timeout=500\n"
         "# a comment\n128 tcp://[::1]:2003\nbroken line\n"},
    };
    constexpr unsigned kIdx = kCom - 1;
    const unsigned char frame[] = {'O', 'D', 'A', '\r'};
    const std::string reply = "E1A2\r";
    for (const Case& c : cases) {
        if (c.file) config.Write(c.file);
        // The first open after a change reads the files: that may allocate.
        ASSERT_EQ(ComOpen(kIdx, 9600, 0, 0, 1), 1) << c.what;
        ASSERT_EQ(ComClose(kIdx), 1) << c.what;
        constexpr int kRounds = 20;
        // Only the calls are counted: the far end's part and the wait for
        // its reply to arrive are the test's.
        long made = 0;
        const auto measured = [&made](auto call) {
            const long before = counted::allocations;
            const int r = call();
            made += counted::allocations - before;
            return r;
        };
        int done = 0;
        for (int i = 0; i < kRounds; ++i) {
            unsigned char buf[16];
            done += measured([] { return ComInit(); });
            done += measured([i] { return ComOpen(kIdx, i % 2 ? 19200 : 9600, 0, 0, 1); });
            done += measured([&] { return ComWrite(kIdx, frame, sizeof frame); }) == static_cast<int>(sizeof frame);
            done += measured([&] { return ComRead(kIdx, buf, sizeof buf); }) == 0;
            pty.Send(reply);
            for (int waited = 0; ComGetReadCount(kIdx) < static_cast<int>(reply.size()) && waited < 10000; ++waited)
                usleep(1000);
            done += measured([&] { return ComGetReadCount(kIdx); }) == static_cast<int>(reply.size());
            done += measured([&] { return ComRead(kIdx, buf, sizeof buf); }) == static_cast<int>(reply.size());
            done += measured([] { return ComClose(kIdx); });
            pty.Receive(sizeof frame);
        }
        EXPECT_EQ(done, 7 * kRounds) << c.what;
        EXPECT_EQ(made, 0) << c.what << ": " << static_cast<double>(made) / kRounds
                           << " allocations per round of ComInit, ComOpen, ComWrite, ComGetReadCount, two ComReads and ComClose";
    }
    serial::tty::OverrideDevicePath(kCom, nullptr);
}

}  // namespace
