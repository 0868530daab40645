// The serial layer against real pseudo-terminals.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "serial/lock_files.h"
#include "serial/serial.h"
#include "serial/termios_settings.h"
#include "tests/support/lock_folder.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs.h"

namespace tallyport {
namespace {

using namespace std::chrono_literals;
using testing::FileExists;
using testing::OtherProgram;
using testing::PtyPort;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::StationRig;
using testing::TempDir;
using testing::TtyState;

// Everything the port delivers within `timeout`, through the layer's own calls.
std::string Drain(SerialPort& port, std::size_t want, std::chrono::milliseconds timeout = 2s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        char buf[64];
        if (const std::uint32_t n = port.ComInCount(); n > 0) {
            got.append(buf, port.ComRead(buf, std::min<std::uint32_t>(n, sizeof buf)));
        } else {
            pollfd pfd{port.ComDescriptor(), POLLIN, 0};
            ::poll(&pfd, 1, 10);
        }
    }
    return got;
}

// Runs `body` in a child process, optionally as the unprivileged user
// "nobody", and returns its exit status.
int InChild(bool asNobody, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SerialTest : public ::testing::Test {
protected:
    TempDir home;
    TempDir locks;
    ScopedEnv config{"XDG_CONFIG_HOME", home / "config"};
    PtyPort pty{home / "config", 1};

    SerialPort port;

    void SetUp() override { port.ComSetLockFolder(locks.path()); }
    void TearDown() override { port.ComClose(); }
    // A station on COM1 whose port keeps its lock files with the test's.
    void KeepLocksHere(StationRig& rig) { rig.station->Serial().ComSetLockFolder(locks.path()); }
    // The lock file other serial programs look for.
    std::string LockPath() const {
        return locks / ("LCK.." + pty.slavePath().substr(pty.slavePath().rfind('/') + 1));
    }
    void WriteLock(const std::string& text) const { std::ofstream(LockPath()) << text; }
};

// A lock file's text naming process `pid`.
std::string LockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

TEST_F(SerialTest, BytesPassRawAndUnchanged) {
    ASSERT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    port.ComPurgeRx();
    const std::string sent("12.5\r\nA\0B\r\x7f\xff", 12);
    pty.Send(sent);
    EXPECT_EQ(Drain(port, sent.size()), sent);  // CR LF stays CR LF, NUL is delivered

    ASSERT_EQ(port.ComWrite("1234", 4), 1);
    EXPECT_EQ(pty.Receive(4, 2s), "1234");
}

// Each object is a port of its own: two open at once read their own bytes,
// one's failure is not the other's, and closing one leaves the other
// working.
TEST_F(SerialTest, EachObjectIsAPortOfItsOwn) {
    PtyPort other(home / "config", 2);
    SerialPort second;
    second.ComSetLockFolder(locks.path());
    ASSERT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    ASSERT_EQ(second.ComOpen(2, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    pty.Send("one\r\n");
    other.Send("two\r\n");
    EXPECT_EQ(Drain(port, 5), "one\r\n");
    EXPECT_EQ(Drain(second, 5), "two\r\n");

    SerialPort third;
    EXPECT_EQ(third.ComOpen(0, 9600, kNoParity, 8, kTwoStopBits), ComResult::kFailed);
    EXPECT_EQ(third.ComLastError().Text(), "COM0: no such port");
    EXPECT_TRUE(port.ComLastError().ok());

    port.ComClose();
    other.Send("more\r\n");
    EXPECT_EQ(Drain(second, 6), "more\r\n");
    EXPECT_EQ(port.ComInCount(), 0u);
}

TEST_F(SerialTest, LineSettingsPerModel) {
    struct Case {
        int model;
        speed_t speed;
        tcflag_t size;
        bool twoStopBits;
    };
    const Case cases[] = {
        {0, B9600, CS8, true},  {3, B9600, CS8, true},  {4, B9600, CS7, false},
        {5, B9600, CS8, false}, {8, B9600, CS8, true},  {9, B115200, CS8, true},
        {10, B9600, CS8, true}, {-1, B9600, CS8, true},
    };
    for (const Case& c : cases) {
        StationRig rig(c.model, 1);
        KeepLocksHere(rig);
        ASSERT_EQ(rig.station->OpenPort(), ComResult::kOk) << "model " << c.model;
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.slaveFd(), &tio), 0);
        EXPECT_EQ(cfgetispeed(&tio), c.speed) << "model " << c.model;
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits) << "model " << c.model;
        EXPECT_EQ(tio.c_cflag & PARENB, 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        rig.station->Serial().ComClose();

        // A pty keeps only eight data bits, so check what the layer asks for.
        termios built{};
        ASSERT_TRUE(BuildTermios(built, c.speed == B115200 ? 115200 : 9600, kNoParity,
                                 c.size == CS7 ? 7 : 8, c.twoStopBits ? 2 : 0));
        EXPECT_EQ(built.c_cflag & CSIZE, c.size);
    }
}

TEST_F(SerialTest, BytesSentBeforeTheOpenAreDropped) {
    pty.Send("stale line\n");
    // The slave is still in its cooked start-up mode: a whole line waits.
    pollfd pfd{pty.slaveFd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);

    StationRig rig(2, 1);
    KeepLocksHere(rig);
    ASSERT_EQ(rig.station->OpenPort(), ComResult::kOk);
    pty.Send("fresh\r\n");
    EXPECT_EQ(Drain(rig.station->Serial(), 7), "fresh\r\n");
}

TEST_F(SerialTest, ASecondStationOnThePortIsRefused) {
    ASSERT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);

    auto openInChild = [this] {
        const bool opened = port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits) == ComResult::kOk;
        port.ComClose();
        return opened ? 0 : 1;
    };
    EXPECT_EQ(InChild(false, openInChild), 1);  // root included: the lock holds
    port.ComClose();
    EXPECT_EQ(InChild(false, openInChild), 0);
}

// A link left to a pty whose number went to someone's terminal window or
// login: that session's terminal is refused and keeps its settings.
TEST_F(SerialTest, APtyThatIsASessionsTerminalIsNotOpened) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t shell = fork();
    if (shell == 0) {
        // As a terminal window's shell: a session of its own, the pty its
        // controlling terminal.
        ::close(ready[0]);
        if (::setsid() < 0 || ::open(pty.slavePath().c_str(), O_RDWR) < 0) _exit(1);
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "y", 1);
        pause();
        _exit(0);
    }
    ::close(ready[1]);
    char said = 'n';
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    const TtyState before(pty.slaveFd());

    EXPECT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kFailed);
    EXPECT_EQ(port.ComLastError().Reason(),
              "the terminal of a session (process " + std::to_string(shell) + ")");
    EXPECT_TRUE(TtyState(pty.slaveFd()) == before);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    EXPECT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
}

// A pseudo-terminal's tty lives on while its other end is open, and with it
// an exclusive flag nothing but root could clear. A station never sets it
// there: killed, it leaves the port to the next station, an ordinary user's
// too, and the lock file it left is taken over.
TEST_F(SerialTest, AKilledStationsPtyOpensForTheNextStation) {
    const bool root = geteuid() == 0;
    if (root) {
        // The ordinary user's own pty, as the user's simulator would make it.
        ASSERT_EQ(::chown(pty.slavePath().c_str(), 65534, 65534), 0);
        ::chmod(home.path().c_str(), 0755);
        ::chmod((home / "config").c_str(), 0755);
    }
    ::chmod(locks.path().c_str(), 01777);
    int opened[2];
    ASSERT_EQ(::pipe(opened), 0);
    const pid_t first = fork();
    if (first == 0) {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        const char said =
            port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits) == ComResult::kOk ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = ::write(opened[1], &said, 1);
        pause();
        _exit(0);
    }
    // Ended however the test leaves, so that a failed assertion leaves no
    // station waiting for ever.
    struct Ended {
        pid_t pid;
        ~Ended() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } station{first};
    ::close(opened[1]);
    char said = 'n';
    ASSERT_EQ(::read(opened[0], &said, 1), 1);
    ::close(opened[0]);
    ASSERT_EQ(said, 'y');
    EXPECT_EQ(TtyState(pty.slaveFd()).exclusive, 0);
    ASSERT_TRUE(FileExists(LockPath()));
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    station.pid = 0;

    EXPECT_EQ(InChild(root,
                      [&] {
                          if (port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits) != ComResult::kOk)
                              return 1;
                          char mine[16];
                          std::snprintf(mine, sizeof mine, "%10d\n", static_cast<int>(getpid()));
                          return ReadFileBytes(LockPath()) == mine ? 0 : 2;
                      }),
              0);
}

TEST_F(SerialTest, ClosingGivesTheTtyBackAsItWas) {
    const TtyState before(pty.slaveFd());
    ASSERT_EQ(before.exclusive, 0);
    ASSERT_EQ(port.ComOpen(1, 115200, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    const TtyState open(pty.slaveFd());
    EXPECT_EQ(open.exclusive, 0);  // a pseudo-terminal: see above
    EXPECT_FALSE(open == before);
    port.ComClose();
    EXPECT_TRUE(TtyState(pty.slaveFd()) == before);
}

// A pseudo-terminal keeps eight data bits; the models that ask for seven
// open on it all the same, also after another program left it raw.
TEST_F(SerialTest, APtyOpensForEveryModelEveryTime) {
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &raw), 0);
    cfmakeraw(&raw);
    for (const bool leftRaw : {false, true}) {
        if (leftRaw) {
            ASSERT_EQ(tcsetattr(pty.slaveFd(), TCSANOW, &raw), 0);
        }
        for (int model = 0; model < 10; ++model) {
            for (int start = 0; start < 2; ++start) {
                StationRig rig(model, 1);
                EXPECT_EQ(rig.station->OpenPort(), ComResult::kOk)
                    << "model " << model << (leftRaw ? " left raw" : "") << " start " << start;
                rig.station->Close(false);
            }
        }
    }
}

// Only a terminal is a serial port. Anything else a link may name is
// refused at open and leaves nothing open behind.
TEST_F(SerialTest, WhatIsNotATerminalIsRefused) {
    const std::string file = home / "plain.txt";
    std::ofstream(file) << "12.345\r\n";
    const std::string fifo = home / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = home / "config/tallyport/ports/COM4";
    for (const std::string& target : {std::string("/dev/null"), file, fifo, home.path()}) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
        EXPECT_EQ(port.ComOpen(4, 9600, kNoParity, 8, kTwoStopBits), ComResult::kFailed) << target;
        EXPECT_EQ(port.ComLastError().Text(), target + ": not a terminal");
        EXPECT_EQ(port.ComDescriptor(), -1) << target;
        EXPECT_EQ(port.ComInCount(), 0u);
    }
}

// A failed open names the device as the operator chose it and the system's
// reason, and leaves nothing open.
TEST_F(SerialTest, FailuresSayWhichDeviceAndWhy) {
    const std::string ports = home / "config/tallyport/ports";
    ::symlink("/dev/no-such-adapter", (ports + "/COM7").c_str());
    ::symlink("../gone", (ports + "/COM8").c_str());
    struct Case {
        int port;
        std::string text;
    };
    const Case cases[] = {
        {0, "COM0: no such port"},
        {-3, "COM-3: no such port"},
        {7, "/dev/no-such-adapter: No such file or directory"},
        {8, ports + "/../gone: No such file or directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(port.ComOpen(c.port, 9600, kNoParity, 8, kTwoStopBits), ComResult::kFailed);
        EXPECT_EQ(port.ComLastError().Text(), c.text);
        EXPECT_EQ(port.ComDescriptor(), -1);
        EXPECT_EQ(port.ComInCount(), 0u);
        char byte;
        EXPECT_EQ(port.ComRead(&byte, 1), 0u);
    }

    StationRig rig(2, 7);
    EXPECT_EQ(rig.station->OpenPort(), ComResult::kFailed);
    EXPECT_EQ(rig.host.messages, std::vector<std::string>{"ポートが開けません"});
    EXPECT_EQ(rig.host.details,
              std::vector<std::string>{"/dev/no-such-adapter: No such file or directory"});
}

// A port held elsewhere is busy.
TEST_F(SerialTest, ABusyPortSaysSo) {
    pty.OpenToAll();
    ASSERT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    EXPECT_EQ(InChild(false,
                      [this] {
                          return port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits) ==
                                             ComResult::kFailed &&
                                         port.ComLastError().code == EBUSY
                                     ? 0
                                     : 1;
                      }),
              0);
}

// A port the user may not open names the group that would let it only
// where that group may read and write it and is not root's; else it says
// whose the device is. Root tries it as "nobody" on a serial device node
// (a pty of another user is refused before its bits are asked) that it
// gives to root's group or to dialout (tty where there is none); an
// ordinary user on its own pty with its own bits taken away, where no
// group would help.
TEST_F(SerialTest, AForbiddenPortGivesSafeAdvice) {
    ::chmod(home.path().c_str(), 0755);
    ::chmod((home / "config").c_str(), 0755);
    const bool root = geteuid() == 0;
    std::string device = pty.slavePath();
    if (root) {
        device = home / "ttyS-node";
        ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(4, 64)), 0) << errno;
        const std::string link = home / "config/tallyport/ports/COM1";
        ASSERT_EQ(::unlink(link.c_str()), 0);
        ASSERT_EQ(::symlink(device.c_str(), link.c_str()), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    const group* serial = getgrnam("dialout") != nullptr ? getgrnam("dialout") : getgrnam("tty");
    ASSERT_NE(serial, nullptr);
    const gid_t serialGid = root ? serial->gr_gid : st.st_gid;
    const std::string serialGroup = getgrgid(serialGid)->gr_name;
    const std::string me = getpwuid(geteuid())->pw_name;
    const std::string denied = device + ": Permission denied (";
    const auto notAccessible = [](const std::string& user, const std::string& group,
                                  const char* mode) {
        return "the device is not accessible to this user: it belongs to the user \"" + user +
               "\" and the group \"" + group + "\", mode " + mode + ")";
    };
    const std::string join = "the user must be in the group \"" + serialGroup +
                             "\" that owns the device: sudo adduser $USER " + serialGroup +
                             ", then log in again)";
    struct Case {
        gid_t group;
        mode_t mode;
        std::string advice;
    };
    const std::vector<Case> cases =
        root ? std::vector<Case>{{0, 0600, notAccessible("root", "root", "0600")},
                                 {0, 0660, notAccessible("root", "root", "0660")},
                                 {serialGid, 0620, notAccessible("root", serialGroup, "0620")},
                                 {serialGid, 0660, join}}
             : std::vector<Case>{{serialGid, 0, notAccessible(me, serialGroup, "0000")}};
    for (const Case& c : cases) {
        if (root) {
            ASSERT_EQ(::chown(device.c_str(), 0, c.group), 0);
        }
        ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
        EXPECT_EQ(InChild(root,
                          [&] {
                              StationRig rig(2, 1);
                              if (rig.station->OpenPort() != ComResult::kFailed) return 1;
                              const std::string& detail = rig.host.details.at(0);
                              if (detail == denied + c.advice) return 0;
                              std::fprintf(stderr, "told: %s\n", detail.c_str());
                              return 2;
                          }),
                  0)
            << denied + c.advice;
    }
}

// The lock files of other serial programs: ours while the port is open,
// theirs refused while their owner runs, taken over once it has gone.
TEST_F(SerialTest, SharedLockFilesAreTakenAndHonoured) {
    ASSERT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    char mine[16];
    std::snprintf(mine, sizeof mine, "%10d\n", static_cast<int>(getpid()));
    EXPECT_EQ(ReadFileBytes(LockPath()), mine);
    struct stat st {};
    ASSERT_EQ(stat(LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    port.ComClose();
    EXPECT_FALSE(FileExists(LockPath()));

    const pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    char theirs[16];
    std::snprintf(theirs, sizeof theirs, "%10d\n", static_cast<int>(other));
    struct Case {
        std::string lock;
        std::string holder;  // empty: the lock is stale and taken over
    };
    const Case cases[] = {
        {theirs, "process " + std::to_string(other)},
        {"not a pid\n", "a lock file"},
        {std::string("\0\0\0\0", 4), "a lock file"},
    };
    for (const Case& c : cases) {
        WriteLock(c.lock);
        EXPECT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kFailed);
        EXPECT_EQ(port.ComLastError().Text(),
                  pty.slavePath() + ": locked by " + c.holder + " (" + LockPath() + ")");
        EXPECT_EQ(ReadFileBytes(LockPath()), c.lock);
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    WriteLock(theirs);
    EXPECT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    EXPECT_EQ(ReadFileBytes(LockPath()), mine);
    port.ComClose();
    EXPECT_EQ(testing::ListFiles(locks.path()), std::vector<std::string>{});

    // Where no lock file can be made, the other locks do.
    port.ComSetLockFolder(home / "no-such-folder");
    EXPECT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
}

// A lock holds the port only while the process it names has the device
// open: a program that opened the port and wrote its lock, as a terminal
// program does, keeps it; a process the system has since handed the number
// on to holds nothing, and the lock is taken over.
TEST_F(SerialTest, ALockHoldsThePortOnlyWhileItsProcessHasTheDeviceOpen) {
    const std::string device = pty.slavePath();
    const std::string lock = LockPath();
    LockFile mine;
    std::string holder;
    {
        OtherProgram terminal([&] {
            if (::open(device.c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
            std::ofstream(lock) << LockText(::getpid());
        });
        EXPECT_EQ(mine.Take(locks.path(), device, holder), LockFile::Result::Held);
        EXPECT_EQ(holder, "process " + std::to_string(terminal.pid()) + " (" + lock + ")");
        EXPECT_EQ(ReadFileBytes(lock), LockText(terminal.pid()));
    }
    OtherProgram handedOn;
    WriteLock(LockText(handedOn.pid()));
    ASSERT_EQ(mine.Take(locks.path(), device, holder), LockFile::Result::Taken);
    EXPECT_EQ(ReadFileBytes(lock), LockText(::getpid()));
    mine.Drop();
    EXPECT_FALSE(FileExists(lock));
}

// A station holds its lock from before the file appears: one that has taken
// the lock but not yet opened the port is not taken over by another.
TEST_F(SerialTest, ALockTakenBeforeThePortIsOpenedIsHeld) {
    // A pty of its own, whose slave this process never opens.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string device = ::ptsname(master);
    LockFile mine;
    std::string holder;
    ASSERT_EQ(mine.Take(locks.path(), device, holder), LockFile::Result::Taken);
    const std::string lock = locks / ("LCK.." + device.substr(device.rfind('/') + 1));
    const std::string expected = "process " + std::to_string(::getpid()) + " (" + lock + ")";
    EXPECT_EQ(InChild(false,
                      [&] {
                          LockFile theirs;
                          std::string said;
                          const LockFile::Result result = theirs.Take(locks.path(), device, said);
                          if (result == LockFile::Result::Held && said == expected) return 0;
                          std::fprintf(stderr, "told: %s\n", said.c_str());
                          return 1;
                      }),
              0);
    EXPECT_EQ(ReadFileBytes(lock), LockText(::getpid()));
    mine.Drop();
    ::close(master);
}

// Another user may plant a FIFO where the lock or the station's own
// temporary file goes, in the shared lock folder: the station must neither
// wait on it for ever nor take it for a lock it holds.
TEST_F(SerialTest, AFifoPlantedInTheLockFolderNeitherHangsNorCountsAsOurs) {
    const std::string device = pty.slavePath();
    const std::string lock = LockPath();
    struct Case {
        const char* planted;
        LockFile::Result result;
    };
    for (const Case c :
         {Case{"lock", LockFile::Result::Held}, Case{"temporary", LockFile::Result::Taken}}) {
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            char byte;
            if (::read(go[0], &byte, 1) != 1) ::_exit(90);
            LockFile mine;
            std::string holder;
            ::_exit(static_cast<int>(mine.Take(locks.path(), device, holder)));
        }
        const std::string fifo =
            std::string(c.planted) == "lock" ? lock : locks / ("LTMP." + std::to_string(child));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(::write(go[1], "", 1), 1);
        int status = -1;
        const bool ended =
            testing::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ::close(go[0]);
        ::close(go[1]);
        EXPECT_TRUE(ended) << "hangs on a FIFO planted as the " << c.planted;
        if (ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(c.result))
                << c.planted << ": " << status;
        }
        std::filesystem::remove(lock);
        std::filesystem::remove(fifo);
    }
}

// Any user may fill the shared lock folder's small disk: where no lock of
// the station's own can be made, another program's lock still holds.
TEST_F(SerialTest, ALockIsHonouredWhereNoLockOfOurOwnCanBeMade) {
    testing::SmallTmpfs disk(64 * 1024, 16);
    if (!disk.mounted()) GTEST_SKIP() << disk.error();
    const std::string device = pty.slavePath();
    const std::string lock = disk.path() + "/LCK.." + device.substr(device.rfind('/') + 1);
    OtherProgram terminal([&] {
        if (::open(device.c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
    });
    testing::WriteText(lock, LockText(terminal.pid()));
    disk.UseUpInodes();
    LockFile mine;
    std::string holder;
    EXPECT_EQ(mine.Take(disk.path(), device, holder), LockFile::Result::Held);
    EXPECT_EQ(holder, "process " + std::to_string(terminal.pid()) + " (" + lock + ")");
}

// A lock folder from the environment is used only where no other user can
// write: elsewhere another user could plant a lock that shuts the station
// out, or remove the station's. Unset, the system's folder is used.
TEST(LockFolders, OneFromTheEnvironmentOnlyWhereNoOtherUserCanWrite) {
    TempDir dir;
    std::string system;
    {
        ScopedEnv unset("TALLYPORT_LOCK_FOLDER");
        system = SystemLockFolder();
    }
    EXPECT_TRUE(system == "/run/lock" || system == "/var/lock") << system;
    std::filesystem::create_directory(dir / "own");
    std::filesystem::create_directory_symlink(dir / "own", dir / "link");
    struct Case {
        std::string folder;
        mode_t mode;
        bool used;
    };
    const Case cases[] = {
        {dir / "own", 0700, true},  {dir / "own", 0755, true},      {dir / "own", 0770, false},
        {dir / "own", 0777, false}, {dir / "own", 01777, false},    {dir / "link", 0700, false},
        {"own", 0700, false},       {dir / "missing", 0700, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod((dir / "own").c_str(), c.mode), 0);
        ScopedEnv chosen("TALLYPORT_LOCK_FOLDER", c.folder);
        EXPECT_EQ(SystemLockFolder(), c.used ? c.folder : system)
            << c.folder << " " << std::oct << c.mode;
    }
    // Another user's own folder, which that user may fill as they like.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod((dir / "own").c_str(), 0700), 0);
        ASSERT_EQ(::chown((dir / "own").c_str(), 65534, 65534), 0);
        ScopedEnv chosen("TALLYPORT_LOCK_FOLDER", dir / "own");
        EXPECT_EQ(SystemLockFolder(), system);
        ASSERT_EQ(::chown((dir / "own").c_str(), 0, 0), 0);
    }
}

// The hidden test command: "1234" out, and what waits already goes to the
// pane past the pump, at most 255 bytes; the rest stays for the pump.
TEST_F(SerialTest, TheTestCommandShowsWhatWaits) {
    StationRig rig(2, 1);
    KeepLocksHere(rig);
    ASSERT_EQ(rig.station->OpenPort(), ComResult::kOk);
    rig.station->SendTestCommand();
    EXPECT_EQ(pty.Receive(4, 2s), "1234");
    EXPECT_EQ(rig.host.log, "");

    const std::string reply = "OK\r" + std::string(300, 'x');
    pty.Send(reply);
    SerialPort& line = rig.station->Serial();
    ASSERT_TRUE(testing::PumpUntil(
        line, [] {}, [&] { return line.ComInCount() >= reply.size(); }));
    rig.station->SendTestCommand();
    EXPECT_EQ(rig.host.log, reply.substr(0, 255));
    EXPECT_EQ(Drain(line, 48), std::string(48, 'x'));
}

TEST_F(SerialTest, AHungUpLineReportsNothingWaiting) {
    ASSERT_EQ(port.ComOpen(1, 9600, kNoParity, 8, kTwoStopBits), ComResult::kOk);
    pty.Send("12");
    EXPECT_EQ(Drain(port, 2), "12");
    pty.Hangup();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(port.ComInCount(), 0u);
}

}  // namespace
}  // namespace tallyport
