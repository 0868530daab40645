// A station's port through unplugging, replugging and re-pointing, on real
// pseudo-terminals, driven as a station without a window drives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/device_watch.h"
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

// A station on COM1 whose instrument can be pulled out and plugged in.
class PortLife : public ::testing::Test {
protected:
    explicit PortLife(int model = 2) : rig(model, 1) {}

    StationRig rig;
    TempDir locks;
    ScopedEnv config{"XDG_CONFIG_HOME", rig.dir / "config"};
    std::unique_ptr<PtyPort> pty;
    Station& station = *rig.station;

    void SetUp() override { ComSetLockFolder(locks.path()); }
    void TearDown() override {
        station.ClosePort();
        ComSetLockFolder({});
    }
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
    ASSERT_EQ(station.OpenPortForModel(), kComOk);
    ASSERT_TRUE(SendAndFile("1.5,OK\r\n2.5,OK\r\n", "2.5,OK"));
    pty->Send("3.5,O");  // half a line when the adapter goes
    ASSERT_TRUE(RunStation(station, [&] { return g_rxIndex == 5; }));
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
    ASSERT_EQ(station.OpenPortForModel(), kComOk);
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
    ASSERT_EQ(station.OpenPortForModel(), kComOk);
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
    ASSERT_EQ(station.OpenPortForModel(), kComFailed);
    EXPECT_EQ(rig.host.messages.size(), 1u);
    EXPECT_TRUE(station.PortLost());
    EXPECT_FALSE(RunStation(
        station, [&] { return !station.PortLost(); }, std::chrono::milliseconds(300)));
    PlugIn();
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    ASSERT_TRUE(SendAndFile("1.5,OK\r\n", "1.5,OK"));
    EXPECT_EQ(rig.host.messages.size(), 1u);  // the return itself shows nothing
}

// A device that is there but held by another program: nothing announces
// when it is let go, so the station looks again until it opens.
TEST_F(PortLife, APortHeldByAnotherProgramOpensOnceItIsLetGo) {
    PlugIn();
    ASSERT_EQ(::flock(pty->slaveFd(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(station.OpenPortForModel(), kComFailed);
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
    ASSERT_EQ(station.OpenPortForModel(), kComOk);
    pty->Send("wdata\r\n1,2\r\n3,");
    ASSERT_TRUE(RunStation(station, [&] {
        return station.m_captureState == 4 && station.PortBytesWaiting() == 0 &&
               ReadFileBytes(station.m_filePath) == "1,2\r\n";
    }));
    const std::string capture = station.m_filePath;
    pty->Unplug();
    ASSERT_TRUE(RunStation(station, [&] { return station.PortLost(); }));
    EXPECT_EQ(station.m_captureState, 0);
    EXPECT_EQ(g_rxIndex, 0);
    PlugIn();
    ASSERT_TRUE(RunStation(station, [&] { return !station.PortLost(); }));
    pty->Send("4,5\r\n");
    ASSERT_TRUE(RunStation(station, [&] { return rig.host.log.find("4,5") != std::string::npos; }));
    EXPECT_EQ(ReadFileBytes(capture), "1,2\r\n");
    EXPECT_EQ(station.m_captureState, 0);
}

// The watch sees its own link made, removed and re-pointed, not others', and
// says when it cannot see everything.
TEST(DeviceWatch, SeesItsLinkComeAndGo) {
    TempDir dir;
    const std::string folder = dir / "ports";
    platform::DeviceWatch watch;
    watch.Watch(folder, "COM3");
    EXPECT_TRUE(watch.NeedsPolling());  // no folder to watch yet
    std::filesystem::create_directories(folder);
    watch.TakeEvents();
    const bool udev = ::access("/run/udev/control", F_OK) == 0;
    EXPECT_EQ(watch.NeedsPolling(), !udev);
    ASSERT_FALSE(watch.Descriptors().empty());

    auto said = [&](int waitMs = 1000) {
        std::vector<pollfd> fds;
        for (const int fd : watch.Descriptors()) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), waitMs);
        return watch.TakeEvents();
    };
    ::symlink("/dev/null", (folder + "/COM4").c_str());
    EXPECT_FALSE(said());
    ::symlink("/dev/null", (folder + "/COM3").c_str());
    EXPECT_TRUE(said());
    ::symlink("/dev/zero", (folder + "/next").c_str());
    std::filesystem::rename(folder + "/next", folder + "/COM3");
    EXPECT_TRUE(said());
    std::filesystem::remove(folder + "/COM3");
    EXPECT_TRUE(said());
    EXPECT_FALSE(said(100));
}

}  // namespace
}  // namespace tallyport
