// SPDX-License-Identifier: MIT
// The real port list, run in a private mount namespace (tests/support/
// sandbox.sh) whose /dev holds only the test's ports, next to processes and
// lock files named as a hostile local user may name them, and a USB device
// that reports hostile strings. Whatever the names hold, no control byte may
// reach the terminal, each port stays one line, and the holder is still named.
#include "named_holder.h"
#include "pty_pair.h"
#include "started_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The program's output as a reader would see it escaped by cat -v: ^[ for
// ESC, M- for high bytes; a line end stays.
std::string Visible(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += c;
            continue;
        }
        if (c >= 0x80) {
            out += "M-";
            c &= 0x7F;
        }
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += static_cast<char>(c == 0x7F ? '?' : c + 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// What the command prints; its exit status added if it failed.
std::string Output(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "<exit status " + std::to_string(status) + ">";
    return text;
}

const std::string kForging = "evil\x1b[31m\x1b]0;PWNED\x07\nCOM1 forged line";
const std::string kForgingShown = "evil\\x1b[31m\\x1b]0;PWNED\\x07\\nCOM1 forged line";

TEST(HostileNames, ThePortListShowsThemEscapedOneLinePerPort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with a /dev of its own";
    enum class Held { ByDescriptor, ByLockFile, LockNamesNoProcess, UsbDevice };
    struct Case {
        const char* what;
        Held held;
        std::string name;   // the process's argv[0], the lock file's content, or the USB product string
        std::string shown;  // how the list must show the name; for a lock naming no process, unused
    };
    const std::string longName(4096, 'n');
    const Case cases[] = {
        {"ESC sequences, BEL and a newline that forges a line", Held::ByDescriptor, kForging, kForgingShown},
        {"the same, named by a lock file", Held::ByLockFile, kForging, kForgingShown},
        {"invalid UTF-8", Held::ByDescriptor, "\xff\xfe\xc3(ok\xed\xa0\x80", "\\xff\\xfe\\xc3(ok\\xed\\xa0\\x80"},
        {"a 4 KB name", Held::ByDescriptor, longName, std::string(253, 'n') + "..."},
        {"an empty name: the program's file is named", Held::ByDescriptor, "", kLongName},
        {"a C1 CSI and a bidirectional override", Held::ByLockFile, "\xc2\x9b" "2J \xe2\x80\xae" "evil",
         "\\xc2\\x9b2J \\xe2\\x80\\xaeevil"},
        {"invisible characters: a byte-order mark, a zero-width space, a soft hyphen", Held::ByLockFile,
         "\xef\xbb\xbf" "mini\xe2\x80\x8b" "com\xc2\xad", "\\xef\\xbb\\xbfmini\\xe2\\x80\\x8bcom\\xc2\\xad"},
        {"invisible characters: a Hangul filler, a variation selector, a musical format mark, a tag",
         Held::ByLockFile, "a\xe3\x85\xa4" "b\xef\xb8\x8f" "c\xf0\x9d\x85\xb3" "d\xf3\xa0\x84\x80" "e",
         "a\\xe3\\x85\\xa4b\\xef\\xb8\\x8fc\\xf0\\x9d\\x85\\xb3d\\xf3\\xa0\\x84\\x80e"},
        {"a path whose last part holds a tab and a backslash", Held::ByDescriptor, "/tmp/a\x1b[2J/ev\til\\",
         "ev\\til\\\\"},
        {"valid UTF-8 stays", Held::ByDescriptor, "Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"a lock file of escapes and a forged line", Held::LockNamesNoProcess, "\x1b]0;PWNED\x07\nCOM1 forged line\n", ""},
        {"a lock file of 4 KB", Held::LockNamesNoProcess, std::string(4096, '\x1b'), ""},
        {"an empty lock file", Held::LockNamesNoProcess, "", ""},
        {"a USB product string that sets the title and clears the screen", Held::UsbDevice,
         "evil\x1b]0;PWNED\x07\x1b[2J", "evil\\x1b]0;PWNED\\x07\\x1b[2J"},
    };

    if (Output({"/bin/bash", SANDBOX_SCRIPT, "/bin/true"}).find("<exit") != std::string::npos)
        GTEST_SKIP() << "no mount namespace with a /dev of its own here (see tests/support/sandbox.sh)";
    char dir[] = "/tmp/tolvo-hostile-names-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string work = dir;
    ASSERT_EQ(0, chmod(dir, 0755));
    const std::string sysfs = work + "/sys";
    // The namespace's own /dev: a link per port to the test's pty, or a node
    // of a USB adapter described by the stand-in sysfs, put over /sys.
    std::string setup = "set -e\n";
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<NamedHolder>> holders;
    struct Want {
        std::string what, state;
    };
    std::vector<Want> wanted;  // each port's line, after its COM number and node
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const std::string tty = "ttyUSB" + std::to_string(i);
        const std::string com = std::to_string(33 + i);
        const std::string lock = "/var/lock/LCK.." + tty;  // this program's own lock directory
        if (c.held == Held::UsbDevice) {
            const std::string usb = sysfs + "/devices/pci0000:00/usb1/1-" + std::to_string(i);
            std::system(("mkdir -p '" + usb + "/1-1:1.0/" + tty + "' '" + sysfs + "/class/tty/" + tty + "' '" +
                         sysfs + "/bus/usb-serial/drivers/ftdi_sio'").c_str());
            std::ofstream(usb + "/idVendor") << "0403\n";
            std::ofstream(usb + "/idProduct") << "6001\n";
            std::ofstream(usb + "/product") << c.name << "\n";
            ASSERT_EQ(0, symlink((sysfs + "/bus/usb-serial/drivers/ftdi_sio").c_str(),
                                 (usb + "/1-1:1.0/" + tty + "/driver").c_str()));
            ASSERT_EQ(0, symlink((usb + "/1-1:1.0/" + tty).c_str(), (sysfs + "/class/tty/" + tty + "/device").c_str()));
            setup += "mknod /dev/" + tty + " c 188 " + std::to_string(200 + i) + "\n";
            wanted.push_back({"driver ftdi_sio, USB 0403:6001 " + c.shown, "free"});
            continue;
        }
        ptys.push_back(std::make_unique<PtyPair>());
        ASSERT_TRUE(ptys.back()->ok());
        setup += "ln -s " + ptys.back()->slavePath() + " /dev/" + tty + "\n";
        const std::string what = "pseudo-terminal " + ptys.back()->slavePath();
        if (c.held == Held::LockNamesNoProcess) {
            std::ofstream(lock, std::ios::binary) << c.name;
            wanted.push_back({what, "held: " + lock + " names no process (remove it if nothing uses the port)"});
            continue;
        }
        const bool byLock = c.held == Held::ByLockFile;
        holders.push_back(
            std::make_unique<NamedHolder>(work, byLock ? "" : ptys.back()->slavePath(), false, c.name.c_str()));
        const pid_t pid = holders.back()->pid();
        ASSERT_GT(pid, 0) << c.what;
        const std::string named = c.shown + " (PID " + std::to_string(pid) + ")";
        if (byLock) {
            char text[16];
            std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
            std::ofstream(lock) << text;
        }
        wanted.push_back({what, byLock ? "held: " + lock + " names " + named : "held by " + named});
    }
    // Link texts of hostile bytes: serial0 leads to the first port through a
    // directory of such a name, serial1 nowhere. The first port's line names
    // serial0 and no link text reaches the output.
    const std::string hostileDir = "$'evil\\x1b]0;PWNED\\x07\\nCOM1 forged line'";
    setup += "mkdir /dev/" + hostileDir + "\nln -s " + hostileDir + "/../ttyUSB0 /dev/serial0\n" +
             "ln -s $'\\x1b[2J\\x1b]0;PWNED\\x07\\nCOM2 forged line' /dev/serial1\n";
    setup += "mount --bind '" + sysfs + "' /sys\nexec \"$@\"\n";
    // The ptys were opened out here: the sandbox keeps ours.
    std::vector<std::string> command = {"/bin/bash", SANDBOX_SCRIPT, "--caller-ptys", "/bin/bash", "-c", setup, "setup"};
    // Another build's port list may be given, to compare.
    if (const char* other = std::getenv("TOLVO_PORT_LIST")) {
        command.push_back(other);
    } else {
        for (const std::string& word : StartedCommand(PORT_LIST_COMMAND)) command.push_back(word);
    }
    const std::string output = Output(command);
    std::system(("rm -rf " + work).c_str());
    std::printf("the port list printed (as cat -v shows it):\n%s", Visible(output).c_str());

    for (const char ch : output) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && b != '\n') || b == 0x7F) {
            ADD_FAILURE() << "a control byte " << static_cast<int>(b) << " reached the output";
            break;
        }
    }
    std::vector<std::string> lines;
    std::istringstream in(output);
    // The table ends at the first empty line; what follows says which
    // numbering is in force.
    for (std::string line; std::getline(in, line) && !line.empty();) lines.push_back(line);
    ASSERT_EQ(1 + wanted.size(), lines.size()) << "not one line per port";
    for (size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string& line = lines[1 + i];
        // "COM   node   what   state", in columns.
        const std::string head = std::to_string(33 + i) + " ", tail = "  " + wanted[i].state;
        const std::string device = "/dev/ttyUSB" + std::to_string(i) + (i == 0 ? " (/dev/serial0)" : "") + "  ";
        const size_t at = line.find("  " + wanted[i].what + "  ");
        EXPECT_TRUE(line.rfind(head, 0) == 0 && line.compare(6, device.size(), device) == 0 &&
                    at != std::string::npos && line.size() >= tail.size() &&
                    line.compare(line.size() - tail.size(), std::string::npos, tail) == 0)
            << "got:    " << Visible(line) << "\nwanted: " << Visible(head + device + "... " + wanted[i].what + " ... " + wanted[i].state);
    }
}

}  // namespace
