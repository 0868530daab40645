// A station's port through unplugging, replugging and re-pointing, on real
// pseudo-terminals, driven as a station without a window drives it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/devices.h"
#include "serial/serial.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ReadFileBytes;
using testing::RunStation;
using testing::ScopedEnv;
using testing::StationRig;
using testing::TempDir;

// A terminal that someone opens after a pseudo-terminal has ended, as a
// login or a terminal window would: /dev/ptmx opened by `uid`, in a process
// of its own, until the kernel hands it the number `index`. Held until the
// object goes.
class Terminal {
public:
    Terminal(int index, uid_t uid) {
        int said[2];
        if (::pipe(said) != 0 || ::pipe(hold_) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(said[0]);
            ::close(hold_[1]);
            const char got = Open(index, uid) ? 'y' : 'n';
            [[maybe_unused]] ssize_t n = ::write(said[1], &got, 1);
            char byte;
            n = ::read(hold_[0], &byte, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(said[1]);
        ::close(hold_[0]);
        char got = 'n';
        made_ = ::read(said[0], &got, 1) == 1 && got == 'y';
        ::close(said[0]);
    }
    ~Terminal() {
        ::close(hold_[1]);
        ::waitpid(pid_, nullptr, 0);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // False when another program took the number first.
    bool made() const { return made_; }

private:
    // Keeps every pty it opens: the kernel hands out the lowest free
    // number, so the ones below `index` must stay taken.
    static bool Open(int index, uid_t uid) {
        if (uid != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            return false;
        }
        for (int i = 0; i < 4096; ++i) {
            const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
            int number = -1;
            if (fd < 0 || ::ioctl(fd, TIOCGPTN, &number) != 0) return false;
            if (number == index) return ::grantpt(fd) == 0 && ::unlockpt(fd) == 0;
            if (number > index) return false;
        }
        return false;
    }

    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    bool made_ = false;
};

// The number of /dev/pts/<n>.
int PtyNumber(const std::string& slavePath) {
    return std::stoi(slavePath.substr(slavePath.rfind('/') + 1));
}

// A station on COM1 whose instrument can be pulled out and plugged in.
class PortLife : public ::testing::Test {
protected:
    explicit PortLife(int model = 2) : rig(model, 1) {}

    StationRig rig;
    TempDir locks;
    ScopedEnv config{"XDG_CONFIG_HOME", rig.dir / "config"};
    std::unique_ptr<PtyPort> pty;
    Station& station = *rig.station;

    void SetUp() override { station.Serial().ComSetLockFolder(locks.path()); }
    void TearDown() override { station.Close(false); }
    // A new device under the same link; the one pulled out is gone first.
    void PlugIn() {
        pty.reset();
        pty = std::make_unique<PtyPort>(rig.dir / "config", 1);
    }
    std::string Filed() const {
        return ReadFileBytes(rig.root() + "/TRL-260/2024/COM_1/20240305.csv");
    }
    // Sends the lines and runs the station until the last is filed.
    bool SendAndFile(const std::string& lines, const std::string& last) {
        pty->Send(lines);
        return RunStation(station, [&] { return Filed().find(last) != std::string::npos; });
    }
};

std::string Records(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) out += std::string("24/03/05 14:07;09,") + line + "\r\n";
    return out;
}

TEST_F(PortLife, UnpluggedAndPluggedBackItGoesOnFiling) {
    PlugIn();
    ASSERT_EQ(station.OpenPort(), ComResult::kOk);
    ASSERT_TRUE(SendAndFile("1.5,OK\r\n2.5,OK\r\n", "2.5,OK"));
    pty->Send("3.5,O");  // half a line when the adapter goes
    ASSERT_TRUE(RunStation(station, [&] { return station.PartialLine() == 5; }));
    pty->Unplug();
    ASSERT_TRUE(RunStation(station, [&] { return station.PortLost(); }));
    EXPECT_EQ(station.PortDescriptor(), -1);
    EXPECT_EQ(station.WatchTimeoutMs() > 0 || !station.WatchDescriptors().empty(), true);

    PlugIn();  // the same link, a new device behind it
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    ASSERT_TRUE(SendAndFile("K,4.5,OK\r\n5.5,OK\r\n", "5.5,OK"));
    // The half line is gone; the first byte after the return starts a line.
    EXPECT_EQ(Filed(), Records({"1.5,OK", "2.5,OK", "5.5,OK"}));
    EXPECT_TRUE(rig.host.messages.empty());
}

TEST_F(PortLife, AHangUpWithTheLinkLeftInPlaceWaitsForANewDevice) {
    PlugIn();
    ASSERT_EQ(station.OpenPort(), ComResult::kOk);
    ASSERT_TRUE(SendAndFile("1.5,OK\r\n", "1.5,OK"));
    pty->Hangup();  // the slave's node stays while the old pty keeps it open
    ASSERT_TRUE(RunStation(station, [&] { return station.PortLost(); }));
    EXPECT_FALSE(RunStation(
        station, [&] { return !station.PortLost(); }, std::chrono::milliseconds(1500)));
    const std::unique_ptr<PtyPort> old = std::move(pty);
    PlugIn();
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    ASSERT_TRUE(SendAndFile("2.5,OK\r\n", "2.5,OK"));
    EXPECT_EQ(Filed(), Records({"1.5,OK", "2.5,OK"}));
}

// A link re-pointed to another device while the port is open: the station
// lets the old one go and follows the link.
TEST_F(PortLife, ARePointedLinkIsFollowed) {
    PlugIn();
    ASSERT_EQ(station.OpenPort(), ComResult::kOk);
    ASSERT_TRUE(SendAndFile("1.5,OK\r\n", "1.5,OK"));
    const std::unique_ptr<PtyPort> old = std::move(pty);
    PlugIn();  // replaces the link
    ASSERT_TRUE(RunStation(station, [&] {
        return !station.PortLost() && station.PortDescriptor() >= 0 &&
               ttyname(station.PortDescriptor()) == pty->slavePath();
    }));
    old->Send("9.5,OK\r\n");  // the old device is no longer read
    ASSERT_TRUE(SendAndFile("2.5,OK\r\n", "2.5,OK"));
    EXPECT_EQ(Filed(), Records({"1.5,OK", "2.5,OK"}));
}

TEST_F(PortLife, APortThatFailedToOpenStartsOnceItIsPluggedIn) {
    std::filesystem::create_directories(rig.dir / "config/tallyport/ports");
    ::symlink("/dev/adapter-not-yet-plugged-in", (rig.dir / "config/tallyport/ports/COM1").c_str());
    ASSERT_EQ(station.OpenPort(), ComResult::kFailed);
    EXPECT_EQ(rig.host.messages.size(), 1u);
    EXPECT_TRUE(station.PortLost());
    EXPECT_FALSE(RunStation(
        station, [&] { return !station.PortLost(); }, std::chrono::milliseconds(300)));
    PlugIn();
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    ASSERT_TRUE(SendAndFile("1.5,OK\r\n", "1.5,OK"));
    EXPECT_EQ(rig.host.messages.size(), 1u);  // the return itself shows nothing
}

// A simulator killed, its link left pointing at its number: the number
// passes to whoever opens a terminal next, and the station must not take
// that terminal, another user's or its own user's, while the link stays as
// it was. Another user's is refused even through a link made anew. A new
// simulator, with a link of its own, is followed.
TEST_F(PortLife, AHungUpPtysNumberHandedToANewTerminalIsNotOpened) {
    struct Account {
        const char* who;
        uid_t uid;
    };
    std::vector<Account> accounts = {{"the station's user", ::geteuid()}};
    if (::geteuid() == 0) accounts.push_back({"another user", 65534});
    for (const Account& account : accounts) {
        std::unique_ptr<Terminal> terminal;
        // Another program may take the number first; then the round is
        // played again.
        for (int round = 0; round < 5 && !terminal; ++round) {
            station.Close(false);
            PlugIn();
            ASSERT_EQ(station.OpenPort(), ComResult::kOk) << account.who;
            const int number = PtyNumber(pty->slavePath());
            pty->End();
            ASSERT_TRUE(RunStation(station, [&] { return station.PortLost(); })) << account.who;
            terminal = std::make_unique<Terminal>(number, account.uid);
            if (!terminal->made()) terminal.reset();
        }
        ASSERT_TRUE(terminal) << account.who << ": the pty number was never handed on";
        ASSERT_NE(platform::DeviceAt(pty->linkPath()), 0u) << account.who;

        EXPECT_EQ(station.WatchTimeoutMs(), 1000) << account.who;
        for (int look = 0; look < 2; ++look) station.CheckPort();
        EXPECT_TRUE(station.PortLost()) << account.who;
        EXPECT_EQ(station.Serial().ComDescriptor(), -1) << account.who;

        if (account.uid != ::geteuid()) {
            const std::string target = pty->slavePath();
            std::filesystem::remove(pty->linkPath());
            std::filesystem::create_symlink(target, pty->linkPath());
            station.CheckPort();
            EXPECT_TRUE(station.PortLost());
            EXPECT_EQ(station.Serial().ComLastError().Text(),
                      target + ": a pseudo-terminal of another user (uid 65534)");
        }

        PlugIn();
        ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); })) << account.who;
        EXPECT_EQ(ttyname(station.PortDescriptor()), pty->slavePath());
        EXPECT_EQ(station.WatchTimeoutMs(), -1);
    }
    EXPECT_TRUE(rig.host.messages.empty());
}

// The same with the simulator killed before the station starts: the link
// it left is no better a way to the number than one the station had open.
TEST_F(PortLife, AKilledSimulatorsLinkDoesNotOpenTheNextTerminalAtStart) {
    std::unique_ptr<Terminal> terminal;
    // Tests side by side open terminals too: a round whose number they take
    // first is tried again.
    for (int round = 0; round < 50 && !terminal; ++round) {
        station.Close(false);
        PlugIn();
        const int number = PtyNumber(pty->slavePath());
        pty->End();
        const ComResult opened = station.OpenPort();
        // A terminal another process of this user took the number for is
        // the user's own, and may be opened.
        if (opened == ComResult::kOk && platform::DeviceAt(pty->linkPath()) != 0) continue;
        ASSERT_EQ(opened, ComResult::kFailed);
        terminal = std::make_unique<Terminal>(number, ::geteuid());
        if (!terminal->made()) terminal.reset();
    }
    ASSERT_TRUE(terminal) << "the pty number was never handed on";
    ASSERT_NE(platform::DeviceAt(pty->linkPath()), 0u);
    EXPECT_EQ(station.WatchTimeoutMs(), 1000);
    for (int look = 0; look < 2; ++look) station.CheckPort();
    EXPECT_TRUE(station.PortLost());
    EXPECT_EQ(station.Serial().ComDescriptor(), -1);

    PlugIn();
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    EXPECT_EQ(ttyname(station.PortDescriptor()), pty->slavePath());
}

// A simulator that makes its own link (as socat's link= does), which the
// port's link leads through: killed and started again, it makes that link
// anew, and the station follows it without any event to tell it.
TEST_F(PortLife, ARestartedSimulatorsOwnLinkIsFollowed) {
    const std::string own = rig.dir / "sim/ttyV0";
    std::filesystem::create_directories(rig.dir / "config/tallyport/ports");
    std::filesystem::create_symlink(own, rig.dir / "config/tallyport/ports/COM1");
    auto sim = std::make_unique<PtyPort>(own);
    ASSERT_EQ(station.OpenPort(), ComResult::kOk);
    sim->Send("1.5,OK\r\n");
    ASSERT_TRUE(RunStation(station, [&] { return Filed().find("1.5,OK") != std::string::npos; }));
    sim->End();
    ASSERT_TRUE(RunStation(station, [&] { return station.PortLost(); }));
    struct stat old {};
    ASSERT_EQ(::lstat(own.c_str(), &old), 0);
    sim.reset();  // its link goes, as socat removes it at its end

    // No simulator starts again within the file system's clock tick; a
    // link made that fast, in the old one's inode, would look like it.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
            const std::string probe = rig.dir / "sim/probe";
            ::symlink("x", probe.c_str());
            struct stat now {};
            ::lstat(probe.c_str(), &now);
            ::unlink(probe.c_str());
            return now.st_ctim.tv_sec != old.st_ctim.tv_sec ||
                   now.st_ctim.tv_nsec != old.st_ctim.tv_nsec;
        },
        std::chrono::seconds(5)));
    sim = std::make_unique<PtyPort>(own);
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    EXPECT_EQ(ttyname(station.PortDescriptor()), sim->slavePath());
    sim->Send("2.5,OK\r\n");
    ASSERT_TRUE(RunStation(station, [&] { return Filed().find("2.5,OK") != std::string::npos; }));
    EXPECT_EQ(Filed(), Records({"1.5,OK", "2.5,OK"}));
}

// A device that is there but held by another program: nothing announces
// when it is let go, so the station looks again until it opens.
TEST_F(PortLife, APortHeldByAnotherProgramOpensOnceItIsLetGo) {
    PlugIn();
    ASSERT_EQ(::flock(pty->slaveFd(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(station.OpenPort(), ComResult::kFailed);
    EXPECT_TRUE(station.PortLost());
    EXPECT_FALSE(RunStation(
        station, [&] { return !station.PortLost(); }, std::chrono::milliseconds(300)));
    ::flock(pty->slaveFd(), LOCK_UN);
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    ASSERT_TRUE(SendAndFile("1.5,OK\r\n", "1.5,OK"));
}

class CaptureLife : public PortLife {
protected:
    CaptureLife() : PortLife(9) {}
};

// A capture running when the port goes ends as its idle second would end it:
// the lines so far are kept, the half line is not, the next line is a record.
TEST_F(CaptureLife, ACaptureEndsWhenThePortIsLost) {
    PlugIn();
    ASSERT_EQ(station.OpenPort(), ComResult::kOk);
    pty->Send("wdata\r\n1,2\r\n3,");
    ASSERT_TRUE(RunStation(station, [&] {
        return static_cast<int>(station.Capture()) == 4 && station.BytesWaiting() == 0 &&
               ReadFileBytes(station.CurrentFile()) == "1,2\r\n";
    }));
    const std::string capture = station.CurrentFile();
    pty->Unplug();
    ASSERT_TRUE(RunStation(station, [&] { return station.PortLost(); }));
    EXPECT_EQ(static_cast<int>(station.Capture()), 0);
    EXPECT_EQ(station.PartialLine(), 0);
    PlugIn();
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    pty->Send("4,5\r\n");
    ASSERT_TRUE(RunStation(station, [&] { return rig.host.log.find("4,5") != std::string::npos; }));
    EXPECT_EQ(ReadFileBytes(capture), "1,2\r\n");
    EXPECT_EQ(static_cast<int>(station.Capture()), 0);
}

}  // namespace
}  // namespace tallyport
