// The instrument simulator as a station meets it: a real process on a real
// pseudo-terminal, read through the station's own port and pump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace tallyport {
namespace {

using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::StationRig;
using testing::TempDir;
using testing::WaitFor;

class Simulator {
public:
    // What it says on stderr goes to the file `errors` names, when one does.
    explicit Simulator(std::vector<std::string> args, const std::string& errors = {}) {
        args.insert(args.begin(), TALLYPORT_SIM);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (!errors.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const int rc = posix_spawn(&pid_, TALLYPORT_SIM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Simulator() {
        if (pid_ > 0) Stop();
    }

    // Sends SIGTERM; the exit status, or -1 when it does not end in time.
    int Stop() {
        ::kill(pid_, SIGTERM);
        return Wait();
    }
    // The exit status once it ends by itself, or -1 when it does not in time.
    int Wait() {
        int status = 0;
        const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                   std::chrono::seconds(5));
        if (!ended) ::kill(pid_, SIGKILL), ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(Simulator, SendsItsFirstLineOnlyOnceAStationHasOpenedThePort) {
    TempDir home;
    const ScopedEnv config("XDG_CONFIG_HOME", home / "config");
    const std::string link = home / "config/tallyport/ports/COM7";
    Simulator sim({"--port", "7", "--model", "3", "--rate", "200", "--count", "5"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(
        WaitFor([&] { return std::filesystem::is_symlink(link); }, std::chrono::seconds(5)));

    StationRig rig(2, 7);
    ASSERT_EQ(rig.station->OpenPort(), ComResult::kOk);
    const auto records = [&] { return std::count(rig.host.log.begin(), rig.host.log.end(), '\n'); };
    ASSERT_TRUE(testing::PumpUntil(
        rig.station->Serial(),
        [&] {
            rig.station->ReceiveTick();
            rig.station->EndWakeUp();
        },
        [&] { return records() >= 5; }))
        << rig.host.log;
    // The file begins with the simulator's first line, 12.010.
    EXPECT_EQ(rig.host.log.substr(0, rig.host.log.find('\n') + 1),
              "24/03/05 14:07;09,12.010,0.001,OK\r\n");
    rig.station->Serial().ComClose();
}

TEST(Simulator, AStopWhileWaitingEndsItAndRemovesItsLink) {
    TempDir home;
    const ScopedEnv config("XDG_CONFIG_HOME", home / "config");
    const std::string link = home / "config/tallyport/ports/COM8";
    Simulator sim({"--port", "8"});
    ASSERT_TRUE(
        WaitFor([&] { return std::filesystem::is_symlink(link); }, std::chrono::seconds(5)));
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// A link already at the port is the user's mapping, dangling or not, or
// another simulator's live pty: left as it is, and the port refused with a
// word on why. Only a link to a pty that has gone, left by a simulator that
// was killed, is taken over (and removed at the end).
TEST(Simulator, APortMappingIsNeverReplaced) {
    TempDir home;
    const ScopedEnv config("XDG_CONFIG_HOME", home / "config");
    const std::string link = home / "config/tallyport/ports/COM3";
    const std::string errors = home / "errors";
    std::filesystem::create_directories(home / "config/tallyport/ports");
    testing::PtyPort live{home / "elsewhere", 1};
    for (const std::string& target :
         {std::string("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5FXZ-if00-port0"),
          std::string("/dev/null"), live.slavePath()}) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
        Simulator sim({"--port", "3"}, errors);
        EXPECT_EQ(sim.Wait(), 1) << target;
        EXPECT_EQ(std::filesystem::read_symlink(link), target);
        EXPECT_NE(ReadFileBytes(errors).find(link + " is already mapped to " + target +
                                             "; not replacing a link the simulator did not make"),
                  std::string::npos)
            << ReadFileBytes(errors);
    }

    std::filesystem::remove(link);
    std::filesystem::create_symlink("/dev/pts/2147483646", link);
    Simulator sim({"--port", "3"});
    ASSERT_TRUE(
        WaitFor([&] { return std::filesystem::read_symlink(link) != "/dev/pts/2147483646"; },
                std::chrono::seconds(5)));
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
}  // namespace tallyport
