// SPDX-License-Identifier: MIT
// What a hostile local user or an odd machine can put in our way: anything
// under a lock file's name in the world-writable lock directory, a file held
// open on a filesystem that stalls, a pty of another devpts instance, the port
// opened under another name. None may freeze, block or fool the exclusive
// open, nor hide a holder. Every open runs in a child with a time limit, so
// that a regression fails instead of hanging the run; the lock directory is
// the test's own, sticky as /run/lock is.
#include "detach.h"
#include "device_names.h"
#include "holders.h"
#include "lock_file.h"
#include "pty_pair.h"
#include "win32_serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kCom = 101;
constexpr const char* kName = "\\\\.\\COM101";
constexpr uid_t kUser = 65534;  // nobody: the unprivileged opener
constexpr gid_t kUserGroup = 65534;
constexpr int kLimitMs = 3000;  // an open that takes longer has hung

HANDLE Open() {
    return CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

std::string LockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// What is under a name, told without opening anything but a regular file.
std::string Snapshot(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "<none>";
    if (S_ISFIFO(st.st_mode)) return "<fifo>";
    if (S_ISDIR(st.st_mode)) return "<dir>";
    if (S_ISSOCK(st.st_mode)) return "<socket>";
    if (S_ISCHR(st.st_mode)) return "<char " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + ">";
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        return "<link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + ">";
    }
    std::string text = "uid " + std::to_string(st.st_uid) + " size " + std::to_string(st.st_size) + ": ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[64];
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
    if (fd >= 0) close(fd);
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(buf[i]);
        char esc[8];
        std::snprintf(esc, sizeof esc, (b >= ' ' && b < 0x7f) || b == '\n' ? "%c" : "\\x%02x", b);
        text += esc;
    }
    return text;
}

void DropToUser() {
    if (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUser) != 0) _exit(90);
}

// A process that stays alive until the object goes.
class LiveProcess {
public:
    explicit LiveProcess(pid_t pid) : pid_(pid) {}
    ~LiveProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LiveProcess(LiveProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

pid_t ForkPaused() {
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

// A PID whose low byte is an ASCII digit, of a live or of an ended process:
// in the binary form its first byte then looks like the text form's.
pid_t PidWithDigitLowByte(bool live, std::vector<LiveProcess>& keep) {
    for (int i = 0; i < 2000; ++i) {
        const pid_t pid = ForkPaused();
        if (pid < 0) return 0;
        const bool digit = (pid & 0xff) >= '0' && (pid & 0xff) <= '9';
        if (digit && live) {
            keep.emplace_back(pid);
            return pid;
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (digit) return pid;
    }
    return 0;
}

pid_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// What an opener in a child saw.
struct Outcome {
    bool answered = false;  // within the time limit
    bool opened = false;
    DWORD error = 0;
    char lockWhileOpen[512] = {};  // what was under the lock file's name while the port was open
};

// Our exclusive open in a child process, as root or as the unprivileged
// user. It opens once `Go` (of any opener sharing the gate) is called, reports,
// and holds the port until `Finish`.
class Opener {
public:
    Opener(bool asUser, int gate, const std::string& lockPath) {
        if (pipe(result_) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            alarm(20);  // never outlive a parent that stopped waiting
            // Only its own ends stay open, so that the others' ends close when
            // they are meant to.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != gate && fd != result_[1] && fd != release_[0]) close(fd);
            if (asUser) DropToUser();
            char c;
            while (read(gate, &c, 1) > 0) {
            }
            Outcome o;
            o.answered = true;
            HANDLE h = Open();
            o.opened = h != INVALID_HANDLE_VALUE;
            o.error = GetLastError();
            std::snprintf(o.lockWhileOpen, sizeof o.lockWhileOpen, "%s", Snapshot(lockPath).c_str());
            if (write(result_[1], &o, sizeof o) != sizeof o) _exit(91);
            while (read(release_[0], &c, 1) > 0) {
            }
            if (o.opened) CloseHandle(h);
            _exit(0);
        }
        close(result_[1]);
        close(release_[0]);
    }
    ~Opener() { Finish(); }
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    pid_t pid() const { return pid_; }

    // What it saw; not answered if it did not report within the time limit
    // (it is killed then).
    Outcome Wait() {
        Outcome o;
        pollfd p{result_[0], POLLIN, 0};
        if (poll(&p, 1, kLimitMs) == 1 && read(result_[0], &o, sizeof o) == sizeof o) return o;
        kill(pid_, SIGKILL);
        return Outcome{};
    }
    // Lets it close the port and end; returns once it has.
    void Finish() {
        if (pid_ <= 0) return;
        close(release_[1]);
        close(result_[0]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int result_[2] = {-1, -1}, release_[2] = {-1, -1};
};

// Openers wait at a gate; closing it lets them all go at once.
class Gate {
public:
    Gate() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Gate() {
        Open();
        if (fds_[0] >= 0) close(fds_[0]);
    }
    int waitEnd() const { return fds_[0]; }
    void Open() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2];
};

class Hostile : public ::testing::Test {
public:  // the table's lambdas plant through it
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        root = geteuid() == 0;
        // Both openers may open the pty; the unprivileged one as its owner.
        if (root) {
            ASSERT_EQ(0, chown(pty.slavePath().c_str(), kUser, static_cast<gid_t>(-1)));
        }
        serial::tty::OverrideDevicePath(kCom, pty.slavePath().c_str());
        NewLockDir();
    }
    void TearDown() override {
        serial::tty::OverrideDevicePath(kCom, nullptr);
        serial::tty::OverrideLockDirectory(nullptr);
        RemoveLockDir();
    }
    // A fresh sticky lock directory of the test's own.
    void NewLockDir() {
        RemoveLockDir();
        char dir[] = "/tmp/tolvo-hostile-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        lockDir = dir;
        ASSERT_EQ(0, chmod(dir, 01777));
        serial::tty::OverrideLockDirectory(dir);
        lockPath = lockDir + "/LCK..pts_" + pty.slavePath().substr(9);
    }
    void RemoveLockDir() {
        if (!lockDir.empty()) std::system(("rm -rf " + lockDir).c_str());
        lockDir.clear();
    }
    void Plant(const std::string& text, uid_t owner) {
        const int fd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        close(fd);
        if (root) {
            ASSERT_EQ(0, chown(lockPath.c_str(), owner, owner));
        }
    }
    // The openers: root and the unprivileged user when the test runs as
    // root, else only this user.
    std::vector<bool> Users() const { return root ? std::vector<bool>{false, true} : std::vector<bool>{false}; }

    PtyPair pty;
    bool root = false;
    std::string lockDir, lockPath;
};

TEST_F(Hostile, WhateverIsUnderTheLockFilesNameTheOpenAnswersAtOnce) {
    enum class After { Ours, Planted };
    struct Scene {
        Hostile& t;
        pid_t opener;
        uid_t openerUser;
        uid_t otherUser;  // a user other than the opener
    };
    std::vector<LiveProcess> live;
    const pid_t liveDigit = PidWithDigitLowByte(true, live);
    const pid_t deadDigit = PidWithDigitLowByte(false, live);
    ASSERT_GT(liveDigit, 0);
    ASSERT_GT(deadDigit, 0);
    const pid_t dead = DeadPid();
    auto binary = [](pid_t pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); };

    struct Case {
        const char* name;
        std::function<void(Scene&)> plant;
        bool opens;
        After asRoot, asUser;  // what has the lock file's name while the port is open
        bool opensNothing;     // the planted thing must not be opened (inotify)
    };
    const Case cases[] = {
        {"a FIFO", [](Scene& s) { ASSERT_EQ(0, mkfifo(s.t.lockPath.c_str(), 0666)); }, false, After::Planted,
         After::Planted, true},
        {"a directory", [](Scene& s) { ASSERT_EQ(0, mkdir(s.t.lockPath.c_str(), 0755)); }, false, After::Planted,
         After::Planted, false},
        {"a symlink to a file naming an ended process",
         [&](Scene& s) {
             const std::string target = s.t.lockDir + "/elsewhere";
             const int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0644);
             ASSERT_EQ(11, write(fd, LockText(dead).data(), 11));
             close(fd);
             ASSERT_EQ(0, symlink(target.c_str(), s.t.lockPath.c_str()));
         },
         false, After::Planted, After::Planted, false},
        {"a socket",
         [](Scene& s) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", s.t.lockPath.c_str());
             ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
             ASSERT_EQ(0, chmod(s.t.lockPath.c_str(), 0777));
             close(fd);
         },
         false, After::Planted, After::Planted, false},
        {"a device node (of /dev/null)",
         [](Scene& s) {
             if (mknod(s.t.lockPath.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                 GTEST_SKIP() << "no mknod here";
             }
         },
         false, After::Planted, After::Planted, true},
        {"a huge file (4 GiB of zeros, sparse)",
         [](Scene& s) {
             const int fd = open(s.t.lockPath.c_str(), O_WRONLY | O_CREAT, 0644);
             ASSERT_EQ(0, ftruncate(fd, 4LL << 30));
             close(fd);
         },
         false, After::Planted, After::Planted, false},
        {"garbage", [](Scene& s) { s.t.Plant(std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe junk", 16), 0); },
         false, After::Planted, After::Planted, false},
        {"PID 0", [](Scene& s) { s.t.Plant(LockText(0), 0); }, false, After::Planted, After::Planted, false},
        {"PID 1, alive", [](Scene& s) { s.t.Plant(LockText(1), 0); }, false, After::Planted, After::Planted, false},
        {"a negative PID", [](Scene& s) { s.t.Plant("        -5\n", 0); }, false, After::Planted, After::Planted,
         false},
        {"an overflowing PID", [](Scene& s) { s.t.Plant("99999999999999999999\n", 0); }, false, After::Planted,
         After::Planted, false},
        {"a PID past INT_MAX", [](Scene& s) { s.t.Plant("2147483648\n", 0); }, false, After::Planted,
         After::Planted, false},
        {"the opener's own PID, left by an earlier process that had it",
         [](Scene& s) { s.t.Plant(LockText(s.opener), s.openerUser); }, true, After::Ours, After::Ours, false},
        {"the binary form, a live PID whose low byte is a digit",
         [&](Scene& s) { s.t.Plant(binary(liveDigit), 0); }, false, After::Planted, After::Planted, false},
        {"the binary form, an ended PID whose low byte is a digit: stale",
         [&](Scene& s) { s.t.Plant(binary(deadDigit), s.openerUser); }, true, After::Ours, After::Ours, false},
        {"another user's stale lock",
         [&](Scene& s) {
             if (!s.t.root) {
                 GTEST_SKIP() << "needs root to make another user's file";
             }
             s.t.Plant(LockText(dead), s.otherUser);
         },
         true, After::Ours, After::Planted, false},
        {"planted temporary names, as they used to be made (LTMP.<pid>.<n>)",
         [](Scene& s) {
             for (int n = 0; n < 64; ++n) {
                 const std::string temp =
                     s.t.lockDir + "/LTMP." + std::to_string(s.opener) + "." + std::to_string(n);
                 const int fd = open(temp.c_str(), O_WRONLY | O_CREAT, 0444);
                 ASSERT_GE(fd, 0);
                 close(fd);
             }
         },
         true, After::Ours, After::Ours, false},
    };
    for (const bool asUser : Users()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (asUser ? ", opened as an unprivileged user" : ", opened as this user"));
            NewLockDir();
            Gate gate;
            Opener opener(asUser, gate.waitEnd(), lockPath);
            Scene scene{*this, opener.pid(), asUser ? kUser : geteuid(), asUser ? 0 : kUser};
            c.plant(scene);
            if (HasFatalFailure() || IsSkipped()) return;
            const std::string planted = Snapshot(lockPath);
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            if (c.opensNothing) {
                ASSERT_GE(inotify_add_watch(watch, lockPath.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0);
            }
            gate.Open();
            const Outcome o = opener.Wait();
            const pid_t openerPid = opener.pid();
            opener.Finish();
            if (!o.answered) {
                ADD_FAILURE() << "the open did not return within " << kLimitMs << " ms";
                continue;
            }
            EXPECT_EQ(c.opens, o.opened);
            if (!c.opens) {
                EXPECT_EQ(ERROR_ACCESS_DENIED, o.error);
            }
            const After after = asUser ? c.asUser : c.asRoot;
            if (after == After::Ours) {
                EXPECT_EQ("uid " + std::to_string(asUser ? kUser : geteuid()) + " size 11: " + LockText(openerPid),
                          std::string(o.lockWhileOpen));
                EXPECT_EQ("<none>", Snapshot(lockPath)) << "our lock file stayed after the close";
            } else {
                EXPECT_EQ(planted, std::string(o.lockWhileOpen));
                EXPECT_EQ(planted, Snapshot(lockPath)) << "the planted thing was changed";
            }
            char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            if (c.opensNothing) {
                EXPECT_LE(got, 0) << "the planted node was opened";
            }
            close(watch);
        }
    }
}

TEST_F(Hostile, TwoOpenersRacingNeverBothWinNorBothLose) {
    struct Pair {
        const char* name;
        bool firstAsUser, secondAsUser;
    };
    std::vector<Pair> pairs = {{"this user twice", false, false}};
    if (root) {
        pairs.push_back({"the unprivileged user twice", true, true});
        pairs.push_back({"root and the unprivileged user", false, true});
    }
    const pid_t dead = DeadPid();
    for (const auto& p : pairs) {
        for (const bool stale : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (stale ? ", over a stale lock" : ""));
            int bothWon = 0, noneWon = 0, hung = 0;
            for (int round = 0; round < 25; ++round) {
                NewLockDir();
                if (stale) Plant(LockText(dead), kUser);  // either opener may remove it
                Gate gate;
                Opener a(p.firstAsUser, gate.waitEnd(), lockPath), b(p.secondAsUser, gate.waitEnd(), lockPath);
                gate.Open();
                const Outcome oa = a.Wait(), ob = b.Wait();
                const pid_t winner = oa.opened ? a.pid() : b.pid();
                a.Finish();
                b.Finish();
                hung += !oa.answered || !ob.answered;
                bothWon += oa.opened && ob.opened;
                noneWon += !oa.opened && !ob.opened;
                // The winner's lock file names the winner.
                if (oa.opened != ob.opened) {
                    EXPECT_NE(nullptr, std::strstr(oa.opened ? oa.lockWhileOpen : ob.lockWhileOpen,
                                                   LockText(winner).c_str()));
                }
            }
            EXPECT_EQ(0, hung);
            EXPECT_EQ(0, bothWon);
            EXPECT_EQ(0, noneWon);
        }
    }
}

// ---- A holder with a file open on a filesystem that answers late ----

// A filesystem of one file whose server answers every stat late, once told
// to: as a network filesystem whose server has gone. Speaks the kernel's FUSE
// protocol on /dev/fuse itself, so it needs no library.
class StallingFs {
public:
    bool Mount(const std::string& dir) {
        fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return false;
        const std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
        if (mount("tolvo-stall", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) return false;
        server_ = std::thread([this] { Serve(); });
        return true;
    }
    void Stall(bool on) { stall_ = on; }
    int StatsAsked() const { return stats_; }
    // Stops stalling and detaches the mount; the server ends with the process
    // (a read of /dev/fuse cannot be woken from another thread).
    void Detach(const std::string& dir) {
        stop_ = true;
        umount2(dir.c_str(), MNT_DETACH);
        if (server_.joinable()) server_.detach();
    }

private:
    static void Attr(fuse_attr& a, uint64_t node) {
        std::memset(&a, 0, sizeof a);
        a.ino = node;
        a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        a.nlink = 1;
        a.size = node == FUSE_ROOT_ID ? 0 : 5;
    }
    void Reply(uint64_t unique, int error, const void* body, size_t len) {
        fuse_out_header h{static_cast<uint32_t>(sizeof h + len), -error, unique};
        char buf[512];
        std::memcpy(buf, &h, sizeof h);
        if (len) std::memcpy(buf + sizeof h, body, len);
        if (write(fd_, buf, sizeof h + len) < 0) return;
    }
    void Serve() {
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + 65536);
        while (!stop_) {
            const ssize_t n = read(fd_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted or cut
            const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
            const char* arg = buf.data() + sizeof *in;
            switch (in->opcode) {
                case FUSE_INIT: {
                    const auto* init = reinterpret_cast<const fuse_init_in*>(arg);
                    fuse_init_out out{};
                    out.major = FUSE_KERNEL_VERSION;
                    out.minor = init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
                    out.max_readahead = init->max_readahead;
                    out.max_write = 4096;
                    Reply(in->unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_LOOKUP: {
                    if (in->nodeid != FUSE_ROOT_ID || std::strcmp(arg, "file") != 0) {
                        Reply(in->unique, ENOENT, nullptr, 0);
                        break;
                    }
                    fuse_entry_out out{};
                    out.nodeid = 2;
                    Attr(out.attr, 2);
                    Reply(in->unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_GETATTR: {
                    if (stall_) {
                        ++stats_;
                        for (int i = 0; i < 30 && !stop_; ++i) usleep(100000);  // 3 s
                    }
                    fuse_attr_out out{};  // valid for 0 s: every stat asks again
                    Attr(out.attr, in->nodeid);
                    Reply(in->unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_OPEN: {
                    fuse_open_out out{};
                    Reply(in->unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_FLUSH:
                case FUSE_RELEASE:
                    Reply(in->unique, 0, nullptr, 0);
                    break;
                case FUSE_FORGET:
                case FUSE_BATCH_FORGET:
                case FUSE_INTERRUPT:
                    break;  // no reply
                default:
                    Reply(in->unique, ENOSYS, nullptr, 0);
            }
        }
    }

    int fd_ = -1;
    std::thread server_;
    std::atomic<bool> stall_{false}, stop_{false};
    std::atomic<int> stats_{0};
};

TEST_F(Hostile, AHolderOfAFileOnAStalledFilesystemDoesNotStallTheOpen) {
    if (!root) GTEST_SKIP() << "needs root to mount a FUSE filesystem";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
    struct Result {
        int step = 0;  // how far the scene got: 3 is all the way
        bool opened = false;
        int statsAsked = -1;
        long long ms = 0;
    };
    int report[2];
    ASSERT_EQ(0, pipe(report));
    // The scene runs in a child with a mount namespace of its own, so that the
    // mount goes with it whatever happens.
    const pid_t scene = fork();
    if (scene == 0) {
        alarm(20);
        close(report[0]);
        Result r;
        auto done = [&] {
            if (write(report[1], &r, sizeof r) != sizeof r) _exit(1);
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) done();
        char dir[] = "/tmp/tolvo-stall-XXXXXX";
        StallingFs fs;
        if (!mkdtemp(dir) || !fs.Mount(dir)) done();
        r.step = 1;
        int ready[2];
        if (pipe(ready) != 0) done();
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = open((std::string(dir) + "/file").c_str(), O_RDONLY);
            const char ok = fd >= 0 ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char ok = '0';
        if (read(ready[0], &ok, 1) == 1 && ok == '1') {
            r.step = 2;
            fs.Stall(true);
            const auto start = std::chrono::steady_clock::now();
            HANDLE h = Open();
            r.ms = ElapsedMs(start);
            r.opened = h != INVALID_HANDLE_VALUE;
            r.statsAsked = fs.StatsAsked();
            if (r.opened) CloseHandle(h);
            r.step = 3;
        }
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        fs.Detach(dir);
        rmdir(dir);
        done();
    }
    close(report[1]);
    Result r;
    pollfd p{report[0], POLLIN, 0};
    const bool answered = poll(&p, 1, 15000) == 1 && read(report[0], &r, sizeof r) == sizeof r;
    if (!answered) kill(scene, SIGKILL);
    waitpid(scene, nullptr, 0);
    close(report[0]);
    ASSERT_TRUE(answered) << "the scene hung";
    ASSERT_GE(r.step, 1) << "could not mount the test's FUSE filesystem";
    ASSERT_EQ(3, r.step) << "the holder could not open its file";
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(0, r.statsAsked) << "the holder look asked the stalled filesystem (open took " << r.ms << " ms)";
}

// ---- A pty of another devpts instance, with our pty's number ----

TEST_F(Hostile, APtyOfAnotherDevptsInstanceWithOurNumberIsNotOurs) {
    if (!root) GTEST_SKIP() << "needs root for a mount namespace and a devpts instance of its own";
    const int ours = std::atoi(pty.slavePath().c_str() + 9);
    // Another instance, as a container has, mounted at /dev/pts in a mount
    // namespace of its own. One process there opens ptys up to our number (it
    // holds their masters), another holds the slave with our number. Neither
    // descends from this process, the master holder of our pty, nor the
    // holder from the masters' one: our look must not take them for the far end.
    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t first = fork();
    if (first == 0) {
        LeaveParent();  // the scene is reparented away from us
        alarm(30);
        for (int fd = 3; fd < 1024; ++fd)  // nor does it keep our pty's master
            if (fd != report[1]) close(fd);
        pid_t pids[3] = {getpid(), 0, 0};  // the scene, the masters' holder, the slave's
        auto tell = [&] {
            if (write(report[1], pids, sizeof pids) != sizeof pids) _exit(1);
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tolvo-pts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
            tell();
            _exit(1);
        }
        int ready[2];
        if (pipe(ready) != 0) _exit(1);
        pids[1] = fork();
        if (pids[1] == 0) {
            int index = -1;
            for (int i = 0; i <= ours; ++i) {
                const int m = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
                int unlock = 0;
                if (m < 0 || ioctl(m, TIOCSPTLCK, &unlock) != 0 || ioctl(m, TIOCGPTN, &index) != 0) break;
            }
            const char ok = index == ours ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char ok = '0';
        if (read(ready[0], &ok, 1) == 1 && ok == '1') {
            pids[2] = fork();
            if (pids[2] == 0) {
                const int fd = open(("/dev/pts/" + std::to_string(ours)).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                const char held = fd >= 0 ? '1' : '0';
                if (write(ready[1], &held, 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            if (read(ready[0], &ok, 1) != 1 || ok != '1') pids[2] = -pids[2];
        }
        tell();
        pause();
        _exit(0);
    }
    close(report[1]);
    waitpid(first, nullptr, 0);
    pid_t pids[3] = {0, 0, 0};
    pollfd p{report[0], POLLIN, 0};
    const bool answered = poll(&p, 1, 10000) == 1 && read(report[0], pids, sizeof pids) == sizeof pids;
    close(report[0]);
    auto stop = [&] {
        for (pid_t pid : pids)
            if (pid != 0) kill(pid < 0 ? -pid : pid, SIGKILL);
    };
    if (!answered || pids[1] <= 0 || pids[2] <= 0) {
        stop();
        FAIL() << "no scene: " << (answered ? "the other instance's pty or its holder is missing" : "it hung");
    }
    // The holder there has a pty of our pty's device number, and it is not ours.
    struct stat mine;
    ASSERT_EQ(0, stat(pty.slavePath().c_str(), &mine));
    bool sameNumber = false;
    const std::string fds = "/proc/" + std::to_string(pids[2]) + "/fd/";
    for (int fd = 0; fd < 16; ++fd) {
        struct stat theirs;
        if (stat((fds + std::to_string(fd)).c_str(), &theirs) == 0 && S_ISCHR(theirs.st_mode))
            sameNumber = sameNumber || (theirs.st_rdev == mine.st_rdev && theirs.st_dev != mine.st_dev);
    }
    EXPECT_TRUE(sameNumber) << "the other instance's holder has no pty numbered as ours";

    Gate gate;
    Opener opener(false, gate.waitEnd(), lockPath);
    gate.Open();
    const Outcome o = opener.Wait();
    opener.Finish();
    stop();
    ASSERT_TRUE(o.answered);
    EXPECT_TRUE(o.opened) << "refused, error " << o.error << ": the other instance's pty was taken for ours";
}

// ---- A holder of the port under another name ----

// A descriptor's link reads the path it was opened by; through a bind mount
// that can be any name, /dev/null too. The holder opens the port so in a mount
// namespace of its own; we look from outside it, and the scene looks from
// inside it, as a dialog in the same namespace would.
TEST_F(Hostile, AHolderOfThePortUnderAnotherNameIsFound) {
    if (!root) GTEST_SKIP() << "needs root for a mount namespace and bind mounts";
    char tmp[] = "/tmp/tolvo-names-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmp));
    const std::string dir = tmp;
    ASSERT_EQ(0, mkdir((dir + "/dev").c_str(), 0755));
    const int made = open((dir + "/dev/modem").c_str(), O_WRONLY | O_CREAT, 0644);  // a bind mount's place
    ASSERT_GE(made, 0);
    close(made);
    enum class How { Bind, BindThenCover, Symlink };
    struct Case {
        const char* name;
        std::string path;  // where the holder opens the port, in its namespace
        How how;           // BindThenCover: /dev/zero is bind-mounted over the name once it is open
        std::string text;  // what the holder's descriptor link reads
    };
    const Case cases[] = {
        {"bind-mounted over /dev/null", "/dev/null", How::Bind, "/dev/null"},
        {"bind-mounted over /dev/null, /dev/zero mounted over it after the open", "/dev/null", How::BindThenCover,
         "/dev/null"},
        {"bind-mounted in a chroot's /dev under another name", dir + "/dev/modem", How::Bind, dir + "/dev/modem"},
        {"opened through a symlink", dir + "/link", How::Symlink, pty.slavePath()},
    };
    struct Report {
        int step = 0;  // how far the scene got: 4 is all the way
        pid_t scene = 0, holder = 0;
        int found = -1;  // the holders the scene's own look found
        pid_t pids[4] = {};
        int holderFd = -1;  // the holder's descriptor of the port
    };
    const std::string port = pty.slavePath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2], go[2];
        ASSERT_EQ(0, pipe(report));
        ASSERT_EQ(0, pipe(go));
        const pid_t first = fork();
        if (first == 0) {
            // Not below us: we hold the pty's master, and what descends from
            // its holder is the line's far end, not a holder.
            LeaveParent();
            alarm(30);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != report[1] && fd != go[0]) close(fd);
            Report r;
            r.scene = getpid();
            auto tell = [&] {
                if (write(report[1], &r, sizeof r) != sizeof r) _exit(1);
            };
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                tell();
                _exit(1);
            }
            r.step = 1;
            const bool placed = c.how == How::Symlink ? symlink(port.c_str(), c.path.c_str()) == 0
                                                      : mount(port.c_str(), c.path.c_str(), nullptr, MS_BIND, nullptr) == 0;
            int ready[2];
            if (!placed || pipe(ready) != 0) {
                tell();
                _exit(1);
            }
            r.step = 2;
            r.holder = fork();
            if (r.holder == 0) {
                int fd = open(c.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                if (fd >= 0 && !isatty(fd)) fd = -1;
                if (write(ready[1], &fd, sizeof fd) != sizeof fd) _exit(1);
                pause();
                _exit(0);
            }
            if (read(ready[0], &r.holderFd, sizeof r.holderFd) == sizeof r.holderFd && r.holderFd >= 0) {
                r.step = 3;
                if (c.how != How::BindThenCover || mount("/dev/zero", c.path.c_str(), nullptr, MS_BIND, nullptr) == 0) {
                    r.step = 4;
                    struct stat st;
                    if (stat(port.c_str(), &st) == 0) r.found = serial::tty::OtherHolders(st, r.pids, 4);
                }
            }
            tell();
            char c2;
            while (read(go[0], &c2, 1) > 0) {  // until the test has looked too
            }
            kill(r.holder, SIGKILL);
            waitpid(r.holder, nullptr, 0);
            if (c.how == How::Symlink) unlink(c.path.c_str());
            _exit(0);
        }
        close(report[1]);
        close(go[0]);
        waitpid(first, nullptr, 0);
        Report r;
        pollfd p{report[0], POLLIN, 0};
        const bool answered = poll(&p, 1, 10000) == 1 && read(report[0], &r, sizeof r) == sizeof r;
        close(report[0]);
        auto linkText = [&](const std::string& name) {
            char text[512];
            const ssize_t n = readlink(("/proc/" + std::to_string(r.holder) + "/" + name).c_str(), text, sizeof text);
            return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
        };
        // Read from outside its namespace, the text starts at that
        // namespace's root: where we run in a chroot (the ARM tests), it has
        // the chroot's place in front, as the holder's root link says.
        std::string text, want;
        std::vector<pid_t> ours;
        if (answered && r.step == 4) {
            text = linkText("fd/" + std::to_string(r.holderFd));
            const std::string theirRoot = linkText("root");
            want = (theirRoot == "/" ? "" : theirRoot) + c.text;
            struct stat st;
            pid_t pids[4] = {};
            if (stat(port.c_str(), &st) == 0) {
                const int n = serial::tty::OtherHolders(st, pids, 4);
                ours.assign(pids, pids + std::min(n, 4));
            }
        }
        close(go[1]);  // the scene ends its holder and itself
        if (!answered && r.scene > 0) kill(r.scene, SIGKILL);
        for (int i = 0; i < 500 && r.holder > 0 && kill(r.holder, 0) == 0; ++i) usleep(10000);  // reaped by the scene
        ASSERT_TRUE(answered) << "the scene hung";
        ASSERT_EQ(4, r.step) << "no scene: " << (r.step < 2 ? "could not place the port under its name"
                                                           : "the holder could not open it there");
        EXPECT_EQ(want, text) << "the holder's descriptor of the port does not read " << c.text;
        EXPECT_NE(ours.end(), std::find(ours.begin(), ours.end(), r.holder)) << "missed from outside its namespace";
        const std::vector<pid_t> theirs(r.pids, r.pids + std::max(0, std::min(r.found, 4)));
        EXPECT_NE(theirs.end(), std::find(theirs.begin(), theirs.end(), r.holder)) << "missed from inside it";
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
