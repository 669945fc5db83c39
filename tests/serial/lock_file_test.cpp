// SPDX-License-Identifier: MIT
// UUCP lock files of our layer, in a lock directory of the test's own.
#include "ComTools.h"
#include "device_names.h"
#include "lock_file.h"
#include "pty_pair.h"
#include "win32_serial.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The same number must stand in kName. The port table counts from zero, so ComOpen gets kCom - 1:
// index 100 is COM101.
constexpr int kCom = 101;
constexpr const char* kName = "\\\\.\\COM101";

// Share mode 0 asks for the port exclusively; a refusal comes back as INVALID_HANDLE_VALUE with
// the reason in GetLastError().
HANDLE Open() {
    return CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// The PID is right-aligned in ten columns and ends in a newline: PID 1234 gives six spaces, "1234"
// and "\n", 11 characters in all.
std::string OurLockText() {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    return text;
}

// A process that stays alive until the test ends, to be named by a live lock.
class LiveProcess {
public:
    LiveProcess() : pid_(fork()) {
        // The child must not return from here, or it would run the rest of the test a second time.
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    ~LiveProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// Forks a child that ends at once and reaps it before returning. Without the waitpid it would stay
// a zombie, whose PID still exists for kill(pid, 0).
pid_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class LockFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        char dir[] = "/tmp/tolvo-lock-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        lockDir = dir;
        chmod(dir, 01777);
        serial::tty::OverrideLockDirectory(dir);
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
        // Named as minicom names it: /dev/pts/3 gives LCK..pts_3.
        ASSERT_EQ(0u, pty.slavePath().rfind("/dev/pts/", 0));
        lockPath = lockDir + "/LCK..pts_" + pty.slavePath().substr(9);
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        serial::tty::OverrideDevicePath(kCom, nullptr);
        serial::tty::OverrideLockDirectory(nullptr);
        std::system(("rm -rf " + lockDir).c_str());
    }
    void WriteLock(const std::string& text) {
        std::ofstream(lockPath, std::ios::binary) << text;
    }
    // Nothing but the lock file itself is left in the directory (no temporary).
    int EntriesInLockDir() { return CountEntries(lockDir); }

    PtyPair pty;
    std::string lockDir, lockPath;
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST(LockFileNames, AsMinicomNamesThem) {
    serial::tty::OverrideLockDirectory("/run/x");
    struct {
        const char* node;
        const char* lock;  // nullptr: no lock file for it
    } cases[] = {
        {"/dev/ttyUSB0", "/run/x/LCK..ttyUSB0"},
        {"/dev/pts/3", "/run/x/LCK..pts_3"},
        {"/tmp/links/ttyV0", "/run/x/LCK..ttyV0"},
        {"/dev/", nullptr},
    };
    for (const auto& c : cases) {
        char path[256];
        const bool named = serial::tty::LockPathFor(c.node, path, sizeof path);
        EXPECT_EQ(c.lock != nullptr, named) << c.node;
        if (named && c.lock) {
            EXPECT_STREQ(c.lock, path);
        }
    }
    serial::tty::OverrideLockDirectory(nullptr);
}

TEST_F(LockFiles, HeldWhileOpenAndGoneOnCloseAndOnComExit) {
    h = Open();
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(OurLockText(), Slurp(lockPath));
    struct stat st;
    ASSERT_EQ(0, stat(lockPath.c_str(), &st));
    // The mask includes the set-ID and sticky bits, so the mode must be exactly 0644: other users
    // can read the PID but not change it.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(1, EntriesInLockDir());
    ASSERT_TRUE(CloseHandle(h));
    h = INVALID_HANDLE_VALUE;
    EXPECT_EQ("<none>", Slurp(lockPath));

    ASSERT_EQ(1, ComOpen(kCom - 1, 9600, 0, 0, 1));
    EXPECT_EQ(OurLockText(), Slurp(lockPath));
    // No ComClose comes first: ComExit alone has to close the port and remove its lock.
    ComExit();
    EXPECT_EQ("<none>", Slurp(lockPath));
    EXPECT_EQ(0, EntriesInLockDir());
}

TEST_F(LockFiles, ALockFileAlreadyThere) {
    LiveProcess live;
    char liveText[16], deadText[16], ownText[16];
    std::snprintf(liveText, sizeof liveText, "%10d\n", static_cast<int>(live.pid()));
    std::snprintf(deadText, sizeof deadText, "%10d\n", static_cast<int>(DeadPid()));
    std::snprintf(ownText, sizeof ownText, "%10d\n", static_cast<int>(getpid()));
    const int livePid = live.pid();
    // The PID as the raw bytes of an int in the machine's own order. The length is passed because
    // small PIDs contain zero bytes.
    const std::string binaryLive(reinterpret_cast<const char*>(&livePid), sizeof livePid);
    struct {
        const char* name;
        std::string text;
        bool opens;
    } cases[] = {
        {"a live process, usual form", liveText, false},
        {"a live process, first line of digits with name and host after it", std::to_string(livePid) + "\napp\nhost\n", false},
        {"a live process, old binary form", binaryLive, false},
        {"a dead process: stale, taken over", deadText, true},
        {"this process, left from an earlier one with our PID", ownText, true},
        {"no PID in it", "hello\n", false},
        {"empty, as while another program is still writing it", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLock(c.text);
        h = Open();
        if (c.opens) {
            EXPECT_NE(INVALID_HANDLE_VALUE, h);
            EXPECT_EQ(OurLockText(), Slurp(lockPath));
        } else {
            EXPECT_EQ(INVALID_HANDLE_VALUE, h);
            EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
            EXPECT_EQ(c.text, Slurp(lockPath)) << "another's lock file was touched";
        }
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        // After a successful open, closing removes our lock and leaves 0 entries; after a refusal
        // the other's file remains, so 1.
        EXPECT_EQ(c.opens ? 0 : 1, EntriesInLockDir());
        // Clears the way for the next case. Where the lock is already gone, the unlink merely
        // fails.
        unlink(lockPath.c_str());
    }
}

TEST_F(LockFiles, ALockDirectoryWeCannotWriteDoesNotStopTheOpen) {
    const std::string notADir = lockDir + "/file";
    std::ofstream(notADir) << "x";
    for (const std::string& dir : {lockDir + "/missing", notADir}) {
        SCOPED_TRACE(dir);
        serial::tty::OverrideLockDirectory(dir.c_str());
        h = Open();
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
        // flock and TIOCEXCL still keep the port ours.
        HANDLE second = Open();
        EXPECT_EQ(INVALID_HANDLE_VALUE, second);
        EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
}

// Whether the tty is in exclusive mode (TIOCEXCL), as the kernel tells it
// through the test's own descriptor of the pty.
bool Exclusive(const PtyPair& pty) {
    int on = -1;
    return ioctl(pty.slave(), TIOCGEXCL, &on) == 0 && on != 0;
}

// qemu-user (the ARM builds' tests) does not know TIOCGEXCL: there the
// exclusive mode cannot be asked, only the lock file checked.
bool ExclusiveCanBeAsked(const PtyPair& pty) {
    int on = -1;
    return ioctl(pty.slave(), TIOCGEXCL, &on) == 0;
}

TEST_F(LockFiles, ProgramEnd) {
    // Ended normally with the port still open: the lock and our TIOCEXCL go
    // with it. The test's descriptor of the pty keeps the tty open, as a far
    // end such as socat does, so the kernel would keep TIOCEXCL, and with it
    // every later opener but root out. A child forked while the port was open
    // ends, or closes its copy of the port first, without taking the parent's
    // lock or exclusive mode.
    const bool askable = ExclusiveCanBeAsked(pty);
    const pid_t child = fork();
    if (child == 0) {
        if (ComOpen(kCom - 1, 9600, 0, 0, 1) != 1) _exit(3);
        for (int (*last)() : {+[] { return 0; }, +[] { return ComClose(kCom - 1); }, +[] { return ComExit(); }}) {
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                last();
                std::exit(0);  // runs the exit handlers too
            }
            waitpid(grandchild, nullptr, 0);
            char text[16];
            std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
            if (Slurp(lockPath) != text) _exit(4);
            if (askable && !Exclusive(pty)) _exit(5);
        }
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status))
        << "3: no open, 4: the child's exit took the parent's lock, 5: or its exclusive mode";
    EXPECT_EQ("<none>", Slurp(lockPath));
    if (askable) {
        EXPECT_FALSE(Exclusive(pty)) << "the ended program left the tty exclusive";
    }

    // Killed: the lock stays behind, stale, and the next open takes it over.
    const pid_t killed = fork();
    if (killed == 0) {
        if (ComOpen(kCom - 1, 9600, 0, 0, 1) != 1) _exit(3);
        raise(SIGKILL);
    }
    waitpid(killed, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // So does its TIOCEXCL, which nothing of a killed program can undo. A
    // device's last close would drop it; here the test's descriptor keeps the
    // tty open, so the test drops it, or only root could open the port again.
    if (askable) {
        EXPECT_TRUE(Exclusive(pty));
    }
    ASSERT_EQ(0, ioctl(pty.slave(), TIOCNXCL));
    char killedText[16];
    std::snprintf(killedText, sizeof killedText, "%10d\n", static_cast<int>(killed));
    EXPECT_EQ(killedText, Slurp(lockPath));
    h = Open();
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(OurLockText(), Slurp(lockPath));
}

}  // namespace
