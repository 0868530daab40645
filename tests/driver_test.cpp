// The schedule the window and the station without a window share, on a
// station of the core and a real pty, in Qt's own event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>
#include <string>

#include "serial/serial.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "window/station_driver.h"

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ScopedEnv;
using testing::StationRig;

// Runs the event loop as the program does until `done` holds.
bool Spin(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && !t.hasExpired(timeoutMs)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return done();
}

class Driver : public ::testing::Test {
protected:
    StationRig rig{2, 1};
    ScopedEnv config{"XDG_CONFIG_HOME", rig.dir / "config"};
    PtyPort pty{rig.dir / "config", 1};
    Station& station = *rig.station;
    StationDriver driver{station};

    void SetUp() override {
        ASSERT_EQ(station.OpenPort(), ComResult::kOk);
        driver.WatchPort();
        ASSERT_TRUE(Spin([&] { return driver.IsSleeping() && driver.IsWatchingPort(); }));
    }
    void TearDown() override {
        driver.Stop();
        station.Close(false);
    }
    int Lines() const {
        int n = 0;
        for (char c : rig.host.log) n += c == '\n';
        return n;
    }
};

// Lines that arrive together are filed in one wake-up, one tick each, and
// the station is asleep again once it finds nothing more.
TEST_F(Driver, AWakeUpTakesEverythingThatWaits) {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += std::to_string(i) + ",0.5\r\n";
    pty.Send(lines);
    ASSERT_TRUE(Spin([&] { return Lines() == 200; })) << Lines();
    // A slow machine may split the work into a few slices; never a wake-up
    // a line.
    EXPECT_LE(rig.host.batches, 5);
    ASSERT_TRUE(Spin([&] { return driver.IsSleeping() && driver.IsWatchingPort(); }));
    EXPECT_EQ(Lines(), 200);
}

}  // namespace
}  // namespace tallyport
