// The real program as a station without a window: no display, a pty for the
// instrument, a temporary home, stdout and stderr read as a service manager
// or a pipe would read them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/port_list.h"
#include "platform/serial_devices.h"
#include "platform/slots.h"
#include "tests/support/lock_folder.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs.h"

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WaitFor;

// What stdout is: a pipe the test reads, one nobody reads (stderr's too, for
// kUnreadWithStderr), closed, or a descriptor the test gives (a file, a
// terminal).
enum class Out { kRead, kUnread, kClosed, kUnreadWithStderr, kGiven };

// One `tallyport --headless` in a temporary home, with no display named.
class Headless {
public:
    Headless(const TempDir& home, std::vector<std::string> args,
             std::map<std::string, std::string> env = {}, Out out = Out::kRead, int given = -1,
             bool headless = true, const sigset_t* blocked = nullptr)
        : readOut_(out == Out::kRead) {
        int pipeOut[2], err[2];
        if (::pipe2(pipeOut, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        env.emplace("HOME", home.path());
        env.emplace("XDG_CONFIG_HOME", home / "config");
        env.emplace("XDG_RUNTIME_DIR", home.path());
        if (headless) args.insert(args.begin(), "--headless");
        args.insert(args.begin(), TALLYPORT_BINARY);
        // Blocked from before the fork, so the program inherits them blocked.
        sigset_t before;
        if (blocked != nullptr) ::sigprocmask(SIG_BLOCK, blocked, &before);
        pid_ = ::fork();
        if (pid_ != 0 && blocked != nullptr) ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (pid_ == 0) {
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                ::unsetenv(name);
            }
            // An empty value: the variable is not set at all.
            for (const auto& [name, value] : env) {
                if (value.empty()) {
                    ::unsetenv(name.c_str());
                } else {
                    ::setenv(name.c_str(), value.c_str(), 1);
                }
            }
            if (out == Out::kClosed) {
                ::close(1);
            } else {
                ::dup2(out == Out::kGiven ? given : pipeOut[1], 1);
            }
            ::dup2(out == Out::kUnreadWithStderr ? pipeOut[1] : err[1], 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeOut[1]);
        ::close(err[1]);
        out_ = pipeOut[0];
        err_ = err[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Headless() {
        if (status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    pid_t pid() const { return pid_; }
    void Signal(int sig) const { ::kill(pid_, sig); }

    std::string Stdout() {
        Collect();
        return stdout_;
    }
    // Its messages after the line that tells what it took, which StartLine gives.
    std::string Stderr() {
        Collect();
        return stderr_.substr(StartLine().size());
    }
    // Standard error is written by a thread of the station's own, so the
    // first line may still be on its way when the port is already open.
    std::string StartLine() {
        WaitFor(
            [&] {
                Collect();
                return stderr_.find('\n') != std::string::npos || !Running();
            },
            std::chrono::seconds(10));
        Collect();
        const std::size_t end = stderr_.find('\n');
        const bool told = stderr_.rfind("tallyport: slot ", 0) == 0 &&
                          stderr_.find(", COM") < end && end != std::string::npos;
        return told ? stderr_.substr(0, end + 1) : std::string();
    }
    bool Says(const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return WaitFor([&] { return Stderr().find(text) != std::string::npos || !Running(); },
                       timeout) &&
               Stderr().find(text) != std::string::npos;
    }
    // Reads stdout as its reader would, from now on.
    void StartReading() { readOut_ = true; }
    // Takes up to `bytes` of stdout, as a reader slower than the station would.
    std::string ReadSome(std::size_t bytes) {
        std::string got(bytes, '\0');
        const ssize_t n = ::read(out_, got.data(), bytes);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return got;
    }

    bool Running() {
        if (status_ != kRunning) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        Collect();
        return false;
    }
    // The exit status once the program has ended; -1 when it did not.
    int Ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        WaitFor([&] { return !Running(); }, timeout);
        return status_ == kRunning ? -1 : status_;
    }

private:
    static constexpr int kRunning = -2;

    void Collect() {
        char buf[65536];
        ssize_t n;
        while (readOut_ && (n = ::read(out_, buf, sizeof buf)) > 0) stdout_.append(buf, n);
        while ((n = ::read(err_, buf, sizeof buf)) > 0) stderr_.append(buf, n);
    }

    bool readOut_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = kRunning;
    std::string stdout_;
    std::string stderr_;
};

// The station has the port open once the pty is raw.
bool PortOpened(PtyPort& pty) {
    return pty.AwaitOpened(std::chrono::seconds(10));
}

void WriteSettings(const TempDir& home, const std::string& text) {
    std::filesystem::create_directories(home / "config/tallyport");
    std::ofstream(home / "config/tallyport/KORVAL.ini") << text;
}

std::string Settings(const TempDir& home) {
    return ReadFileBytes(home / "config/tallyport/KORVAL.ini");
}

// Every record file's content, in name order.
std::string Filed(const TempDir& home) {
    std::string all;
    for (const std::string& f : testing::ListRecordFiles(home / "Velmora")) {
        all += ReadFileBytes(home / ("Velmora/" + f));
    }
    return all;
}

// The records as the pane shows them: one line each.
std::string AsShown(std::string records) {
    std::string shown;
    for (char c : records) {
        if (c != '\r') shown += c;
    }
    return shown;
}

// A station without a window in a fresh home, logging model index 2 from
// port 1, with its stdout as `out` says.
struct Model2Station {
    explicit Model2Station(Out out = Out::kRead, std::map<std::string, std::string> env = {},
                           int given = -1)
        : station(home, {}, std::move(env), out, given) {}

    TempDir home;
    bool settingsWritten = (WriteSettings(home, "[MODEL No]\nDISP1=2\n"), true);
    PtyPort pty{home / "config", 1};  // linked before the station looks for it
    Headless station;
};

// No display, and a platform named that does not exist or one that does:
// the station needs none, and loads none.
TEST(Headless, FilesRecordsAndWritesEachToStdoutWithoutADisplay) {
    for (const char* platform : {"", "none-such", "offscreen"}) {
        std::map<std::string, std::string> env;
        if (*platform != '\0') env["QT_QPA_PLATFORM"] = platform;
        Model2Station run(Out::kRead, env);
        ASSERT_TRUE(PortOpened(run.pty)) << platform << ": " << run.station.Stderr();
        EXPECT_EQ(run.station.StartLine(),
                  "tallyport: slot 1, COM1 (" +
                      run.home / "config/tallyport/ports/COM1), model 3 (TRL-260)\n")
            << platform;

        run.pty.Send("12.345,0.012,OK\r\nOK,not filed\r\n-1.5\n\r\n7,=,x\r\n8.25\r\n");
        ASSERT_TRUE(
            WaitFor([&] { return run.station.Stdout().find("8.25\n") != std::string::npos; },
                    std::chrono::seconds(10)))
            << platform << ": " << run.station.Stdout() << run.station.Stderr();
        const std::string filed = Filed(run.home);
        EXPECT_EQ(filed.substr(17, 18), ",12.345,0.012,OK\r\n");
        EXPECT_NE(filed.find(",-1.5\r\n"), std::string::npos);
        EXPECT_EQ(filed.find("OK,not"), std::string::npos);
        EXPECT_EQ(run.station.Stdout(), AsShown(filed)) << platform;

        std::ifstream maps("/proc/" + std::to_string(run.station.pid()) + "/maps");
        const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
        EXPECT_EQ(mapped.find("/platforms/"), std::string::npos) << platform;
        run.station.Signal(SIGTERM);
        EXPECT_EQ(run.station.Ended(), 0);
        EXPECT_EQ(run.station.Stderr(), "") << platform;
    }
}

// A signal ends it as the close command would for the keys it owns: port
// and model; the window keys, and every other slot, stay as they were.
TEST(Headless, ASignalWritesPortAndModelAndLeavesTheWindowKeys) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXFSZ}) {
        TempDir home;
        const std::string before =
            "[COM No]\nDISP1=4\nDISP3=3\n[DISP X]\nDISP1=123\nDISP3=5\n[DISP Y]\nDISP1=-7\n"
            "[DISP MODE]\nDISP1=2\n";
        WriteSettings(home, before);
        PtyPort pty(home / "config", 3);
        const testing::TtyState tty(pty.slaveFd());
        Headless station(home, {"--slot", "3"});
        ASSERT_TRUE(PortOpened(pty)) << station.Stderr();
        station.Signal(sig);
        EXPECT_EQ(station.Ended(), 0) << "signal " << sig;
        EXPECT_EQ(Settings(home), before + "[MODEL No]\nDISP3=2\n") << "signal " << sig;
        // The next program finds the tty as it was: its settings, not exclusive.
        EXPECT_TRUE(testing::TtyState(pty.slaveFd()) == tty);
    }
}

TEST(Headless, ATakenSlotEndsItWithStatusOne) {
    TempDir home;
    PtyPort pty(home / "config", 2);
    Headless first(home, {"--slot", "2"});
    ASSERT_TRUE(PortOpened(pty));
    Headless second(home, {"--slot", "2"});
    EXPECT_EQ(second.Ended(), 1);
    EXPECT_EQ(second.Stderr(), "tallyport: slot 2 is held by another station\n");
    EXPECT_TRUE(first.Running());

    // With every slot held, the lowest free is none.
    std::vector<int> held;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (slot != 1) held.push_back(platform::ClaimSlot(home / "tallyport", "korvalmx", slot).fd);
    }
    Headless tenth(home, {});
    EXPECT_EQ(tenth.Ended(), 1);
    EXPECT_EQ(tenth.Stderr(), "tallyport: これ以上プログラムは開けません\n");
    EXPECT_EQ(Settings(home), "");
    for (const int fd : held) ::close(fd);
}

// Nothing a station cannot reach stops it: its port, its files, its
// stdout's reader. Each is told on stderr in one line.
TEST(Headless, APortThatWillNotOpenIsToldAndWaitedFor) {
    TempDir home;
    std::filesystem::create_directories(home / "config/tallyport/ports");
    std::filesystem::create_symlink("/dev/no-such-adapter", home / "config/tallyport/ports/COM1");
    Headless station(home, {});
    ASSERT_TRUE(station.Says("\n")) << station.Stderr();
    EXPECT_EQ(station.Stderr(),
              "tallyport: ポートが開けません: /dev/no-such-adapter: No such file or directory\n");
    std::filesystem::remove(home / "config/tallyport/ports/COM1");
    PtyPort pty(home / "config", 1);  // plugged in later
    ASSERT_TRUE(PortOpened(pty)) << station.Stderr();
    pty.Send("1.5\r\n");
    EXPECT_TRUE(WaitFor([&] { return station.Stdout().find("1.5\n") != std::string::npos; },
                        std::chrono::seconds(10)))
        << station.Stderr() << "filed: " << Filed(home);
}

// The adapter pulled out, the station tells it, and a new one under the same
// link: the station tells that and opens it. The old pty goes first, link
// and all, so the new link is the only one.
void UnplugAndPlugBackIn(Headless& station, std::unique_ptr<PtyPort>& pty, const TempDir& home) {
    pty->Unplug();
    ASSERT_TRUE(station.Says("tallyport: COM01 lost")) << station.Stderr();
    pty.reset();
    pty = std::make_unique<PtyPort>(home / "config", 1);
    ASSERT_TRUE(station.Says("tallyport: COM01 back\n")) << station.Stderr();
    ASSERT_TRUE(PortOpened(*pty)) << station.Stderr();
}

TEST(Headless, UnpluggedAndPluggedBackItGoesOnFiling) {
    TempDir home;
    WriteSettings(home, "[MODEL No]\nDISP1=2\n");
    auto pty = std::make_unique<PtyPort>(home / "config", 1);
    Headless station(home, {});
    ASSERT_TRUE(PortOpened(*pty)) << station.Stderr();
    pty->Send("1.5\r\n");
    ASSERT_TRUE(WaitFor([&] { return station.Stdout().find("1.5\n") != std::string::npos; },
                        std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(UnplugAndPlugBackIn(station, pty, home));
    pty->Send("2.5\r\n");
    ASSERT_TRUE(WaitFor([&] { return station.Stdout().find("2.5\n") != std::string::npos; },
                        std::chrono::seconds(10)));
    EXPECT_EQ(station.Stdout(), AsShown(Filed(home)));
    std::istringstream lines(station.Stderr());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) ++count;
    EXPECT_EQ(count, 2) << station.Stderr();
}

// A station killed leaves its lock file, and the system may hand its number
// on to a process that has nothing to do with the port: the next station
// takes that lock over. A lock of a station that has the port is kept.
TEST(Headless, ALockWhoseNumberWasHandedOnIsTakenOverAndAStationsIsKept) {
    TempDir home;
    WriteSettings(home, "[MODEL No]\nDISP1=2\n");
    PtyPort pty(home / "config", 1);
    const std::string device = pty.slavePath();
    const std::string lock =
        testing::PrivateLockFolder() + "/LCK.." + device.substr(device.rfind('/') + 1);
    const auto lockText = [](pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
        return std::string(text);
    };
    testing::OtherProgram handedOn;
    testing::WriteText(lock, lockText(handedOn.pid()));
    Headless station(home, {});
    ASSERT_TRUE(PortOpened(pty)) << station.Stderr();
    EXPECT_EQ(ReadFileBytes(lock), lockText(station.pid()));

    TempDir other;
    std::filesystem::create_directories(other / "config/tallyport/ports");
    std::filesystem::create_symlink(device, other / "config/tallyport/ports/COM1");
    Headless second(other, {});
    EXPECT_TRUE(second.Says(device + ": locked by process " + std::to_string(station.pid()) + " (" +
                            lock + ")\n"))
        << second.Stderr();
    EXPECT_EQ(ReadFileBytes(lock), lockText(station.pid()));
}

// `tallyport verify` on the home's data root: its exit status and report.
std::pair<int, std::string> Verify(const TempDir& home, const std::vector<std::string>& args = {}) {
    std::string command = "HOME='" + home.path() + "' XDG_CONFIG_HOME='" + home / "config" + "' '" +
                          TALLYPORT_BINARY + "' verify";
    for (const std::string& a : args) command += " '" + a + "'";
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A day as it comes: records, the adapter pulled out and back, the disk full
// and room again, the station ended and started again. The journal accounts
// for every record, and verify finds the day intact with those gaps; an
// edited record then fails it.
TEST(Headless, ADayWithItsMishapsVerifiesIntactWithItsGaps) {
    testing::SmallTmpfs fs(256 << 10);
    if (!fs.mounted())
        GTEST_SKIP() << "a full disk needs a tmpfs of the test's own: " << fs.error();
    TempDir home;
    std::filesystem::create_directories(fs.path() + "/Velmora");
    std::filesystem::create_directory_symlink(fs.path() + "/Velmora", home / "Velmora");
    WriteSettings(home, "[MODEL No]\nDISP1=2\n");
    {
        auto pty = std::make_unique<PtyPort>(home / "config", 1);
        Headless station(home, {});
        ASSERT_TRUE(PortOpened(*pty)) << station.Stderr();
        pty->Send("1.5\r\n2.5\r\n");
        ASSERT_TRUE(WaitFor([&] { return station.Stdout().find("2.5\n") != std::string::npos; },
                            std::chrono::seconds(10)));
        ASSERT_NO_FATAL_FAILURE(UnplugAndPlugBackIn(station, pty, home));

        const std::string filler = fs.FillUp();
        std::string burst;
        for (int i = 0; i < 200; ++i) burst += std::to_string(i) + std::string(100, '7') + "\r\n";
        pty->Send(burst);
        ASSERT_TRUE(station.Says("records wait in memory")) << station.Stderr();
        ASSERT_EQ(::unlink(filler.c_str()), 0);
        ASSERT_TRUE(WaitFor(
            [&] { return Filed(home).find("199" + std::string(100, '7')) != std::string::npos; },
            std::chrono::seconds(10)));
        station.Signal(SIGTERM);
        ASSERT_EQ(station.Ended(), 0) << station.Stderr();
    }
    {
        PtyPort pty(home / "config", 1);
        Headless station(home, {});
        ASSERT_TRUE(PortOpened(pty)) << station.Stderr();
        pty.Send("3.5\r\n");
        ASSERT_TRUE(WaitFor([&] { return station.Stdout().find("3.5\n") != std::string::npos; },
                            std::chrono::seconds(10)));
        station.Signal(SIGTERM);
        ASSERT_EQ(station.Ended(), 0) << station.Stderr();
    }

    const auto [status, report] = Verify(home, {"--json"});
    EXPECT_EQ(status, 0) << report;
    for (const char* gap : {"not running", "port away", "disk full"}) {
        EXPECT_NE(report.find(gap), std::string::npos) << gap << " in " << report;
    }
    const std::string day = testing::ListRecordFiles(home / "Velmora").front();
    // The last record came alone, in a write of its own.
    std::string bytes = ReadFileBytes(home / ("Velmora/" + day));
    const std::size_t at = bytes.rfind("3.5");
    bytes[at] = '4';
    std::ofstream(home / ("Velmora/" + day), std::ios::binary) << bytes;
    const auto [tampered, why] = Verify(home);
    EXPECT_EQ(tampered, 1) << why;
    const auto line = std::count(bytes.begin(), bytes.begin() + static_cast<long>(at), '\n') + 1;
    EXPECT_NE(why.find(day + " line " + std::to_string(line) + ": altered"), std::string::npos)
        << why;
}

TEST(Headless, AFileThatCannotBeWrittenIsToldOnceWhileItRepeats) {
    TempDir home;
    std::ofstream(home / "Velmora") << "a file where the data folder belongs";
    PtyPort pty(home / "config", 1);
    Headless station(home, {});
    ASSERT_TRUE(PortOpened(pty)) << station.Stderr();
    pty.Send("1\r\n2\r\n3\r\n");
    // The journal says so first, at the start; the records' file after.
    ASSERT_TRUE(station.Says("TRV-410/2")) << station.Stderr();
    // Once the folder can be made, the next record is shown: by then the
    // three before it have all been tried.
    std::filesystem::remove(home / "Velmora");
    pty.Send("4\r\n");
    ASSERT_TRUE(WaitFor([&] { return station.Stdout() == "4\n"; }, std::chrono::seconds(10)))
        << station.Stdout();
    // Once for the record file, and once for the journal beside it.
    const std::string err = station.Stderr();
    const std::string prefix = "tallyport: ファイル " + home.path() + "/Velmora/";
    const std::string reason = " に書き込めません: open: Not a directory\n";
    const std::string journal = prefix + "journal/COM_1.lock" + reason;
    ASSERT_EQ(err.rfind(journal, 0), 0u) << err;
    const std::string records = err.substr(journal.size());
    EXPECT_EQ(records.rfind(prefix + "TRV-410/", 0), 0u) << err;
    EXPECT_NE(records.find(reason), std::string::npos) << err;
    EXPECT_EQ(records.find('\n'), records.size() - 1) << err;
    EXPECT_TRUE(station.Running());
}

// With stdout closed, whatever the station opens next (the event loop's own
// descriptor, a file, the port) would take its number, and the records meant
// for stdout would go there: to the instrument, say. They go nowhere instead.
TEST(Headless, AClosedStdoutSendsNothingToThePort) {
    Model2Station run(Out::kClosed);
    ASSERT_TRUE(PortOpened(run.pty)) << run.station.Stderr();
    run.pty.Send("1.5\r\n2.5\r\n");
    ASSERT_TRUE(WaitFor([&] { return Filed(run.home).find(",2.5\r\n") != std::string::npos; },
                        std::chrono::seconds(10)));
    run.station.Signal(SIGTERM);
    EXPECT_EQ(run.station.Ended(), 0);
    EXPECT_EQ(run.station.Stderr(), "");
    // Whatever the station sent to the port arrives before this mark.
    ASSERT_EQ(::write(run.pty.slaveFd(), "#", 1), 1);
    EXPECT_EQ(run.pty.Receive(1, std::chrono::seconds(10)), "#");
}

// A reader that stops reading (a paused pager) must not stop the logging:
// every record is filed, stdout drops what it cannot hold and says so.
TEST(Headless, AStdoutNobodyReadsDoesNotHoldTheStationUp) {
    Model2Station run(Out::kUnread);
    ASSERT_TRUE(PortOpened(run.pty)) << run.station.Stderr();
    constexpr int kLines = 60000;  // far more than the pipe and the backlog hold
    std::string burst;
    for (int i = 0; i < kLines; ++i) burst += std::to_string(i) + ",0.012,OK\r\n";
    std::thread writer([&] { run.pty.Send(burst); });
    const bool allFiled =
        WaitFor([&] { return Filed(run.home).find(",59999,0.012,OK\r\n") != std::string::npos; },
                std::chrono::seconds(120));
    writer.join();
    ASSERT_TRUE(allFiled);
    EXPECT_TRUE(run.station.Says("tallyport: stdout is not being read")) << run.station.Stderr();

    // Once the reader has taken what waited, records reach it again.
    run.station.StartReading();
    ASSERT_TRUE(run.station.Says("tallyport: stdout is read again; ")) << run.station.Stderr();
    run.pty.Send("1.5\r\n");
    EXPECT_TRUE(WaitFor([&] { return run.station.Stdout().find("1.5\n") != std::string::npos; },
                        std::chrono::seconds(10)));
}

// After su, XDG_RUNTIME_DIR still names the user's runtime folder: a root
// station keeps its slots in its own place and makes nothing there, which
// the user's own stations could then neither use nor remove.
TEST(Headless, ARootStationLeavesAnotherUsersRuntimeFolderAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second account";
    TempDir home;
    TempDir runtime;
    const passwd* user = ::getpwnam("tpuser");
    ASSERT_EQ(
        ::chown(runtime.path().c_str(), user ? user->pw_uid : 65534, user ? user->pw_gid : 65534),
        0);
    Headless station(home, {},
                     {{"XDG_RUNTIME_DIR", runtime.path()}, {"XDG_STATE_HOME", home / "state"}});
    ASSERT_TRUE(WaitFor(
        [&] {
            return testing::FileExists(home / "state/tallyport/korvalmx0") || !station.Running();
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(station.Running()) << station.Stderr();
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0) << station.Stderr();
}

// A terminal whose reader has stopped (a frozen ssh session): the master of
// a pty that nobody reads.
struct StalledTerminal {
    StalledTerminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) std::abort();
    }
    ~StalledTerminal() {
        ::close(slave);
        ::close(master);
    }
    int master = -1;
    int slave = -1;
};

// Whatever stops taking writes (stdout and stderr sharing a pipe nobody
// reads, a terminal nobody reads) must not stop the filing, nor keep a
// signal from ending the station with its close writes.
TEST(Headless, NoStreamThatStopsTakingWritesHoldsTheStationUp) {
    StalledTerminal terminal;
    const struct {
        const char* what;
        Out out;
        int given;
    } cases[] = {
        {"stdout and stderr on one unread pipe", Out::kUnreadWithStderr, -1},
        {"stdout on a terminal nobody reads", Out::kGiven, terminal.slave},
    };
    for (const auto& c : cases) {
        Model2Station run(c.out, {}, c.given);
        ASSERT_TRUE(PortOpened(run.pty)) << c.what;
        constexpr int kLines = 60000;  // far more than the pipe, the tty and the backlog hold
        std::string burst;
        for (int i = 0; i < kLines; ++i) burst += std::to_string(i) + ",0.012,OK\r\n";
        // A station held up stops reading its port, and the sender gives up.
        std::atomic<bool> portStuck = false;
        std::thread writer([&] {
            try {
                run.pty.Send(burst);
            } catch (const std::runtime_error&) {
                portStuck = true;
            }
        });
        const bool filed = WaitFor(
            [&] {
                return portStuck ||
                       Filed(run.home).find(",59999,0.012,OK\r\n") != std::string::npos;
            },
            std::chrono::seconds(120));
        writer.join();
        ASSERT_TRUE(filed && !portStuck) << c.what << ": the station stopped filing";
        run.station.Signal(SIGTERM);
        EXPECT_EQ(run.station.Ended(), 0) << c.what;
        EXPECT_NE(Settings(run.home).find("[COM No]\nDISP1=1\n"), std::string::npos) << c.what;
    }
}

// `2>&1 | reader` with a reader slower than the station: what it says on
// stderr while records wait for the reader lands between them, never inside
// one, however long the records are.
TEST(Headless, MessagesOnAPipeSharedWithStdoutLandBetweenRecords) {
    TempDir home;
    WriteSettings(home, "[MODEL No]\nDISP1=2\n");
    auto pty = std::make_unique<PtyPort>(home / "config", 1);
    Headless station(home, {}, {}, Out::kUnreadWithStderr);
    ASSERT_TRUE(PortOpened(*pty));
    const std::string digits(1000, '5');
    std::string out;
    for (int round = 1; round <= 4; ++round) {
        // Records longer than a page of the pipe, more than it holds: stdout's
        // writer waits in the middle of a run of them while the port is lost
        // and found again, and both are said.
        std::string burst;
        for (int i = 0; i < 100; ++i) {
            burst += std::to_string(round * 1000 + i) + "." + digits + ",0.012,OK\r\n";
        }
        pty->Send(burst);
        const std::string last = "," + std::to_string(round * 1000 + 99) + ".555";
        ASSERT_TRUE(WaitFor([&] { return Filed(home).find(last) != std::string::npos; },
                            std::chrono::seconds(60)));
        pty.reset();
        pty = std::make_unique<PtyPort>(home / "config", 1);
        ASSERT_TRUE(PortOpened(*pty));
        // The reader comes, a little at a time: 512 bytes a look.
        const bool read = WaitFor(
            [&] {
                out += station.ReadSome(512);
                std::size_t backs = 0;
                for (std::size_t at = 0; (at = out.find("COM01 back\n", at)) != std::string::npos;
                     ++at) {
                    ++backs;
                }
                const std::size_t at = out.find(last);
                return at != std::string::npos && out.find('\n', at) != std::string::npos &&
                       backs == std::size_t(round);
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(read) << "round " << round << ": " << out.size() << " bytes read";
    }

    std::set<std::string> records;
    std::istringstream filed(AsShown(Filed(home)));
    for (std::string line; std::getline(filed, line);) records.insert(line);
    std::istringstream lines(out);
    int shown = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("tallyport: ", 0) == 0 &&
            line.find(digits.substr(0, 8)) == std::string::npos) {
            continue;
        }
        ++shown;
        EXPECT_EQ(records.count(line), 1u)
            << "torn: " << line.substr(0, 80) << "..."
            << line.substr(line.size() - std::min<std::size_t>(line.size(), 120));
    }
    EXPECT_EQ(shown, 400);
}

// `--headless >> log` with the log's disk full: records reach the log whole
// or not at all, wait while the disk is full, and follow in order once it
// has room again.
TEST(Headless, AFullDiskUnderStdoutTearsNoRecordAndTheRestFollows) {
    testing::SmallTmpfs disk(64 << 10);
    if (!disk.mounted()) {
        GTEST_SKIP() << "a full disk needs a tmpfs of the test's own, and none can be mounted "
                        "here: "
                     << disk.error();
    }
    const std::string log = disk.path() + "/log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Model2Station run(Out::kGiven, {}, fd);
    ::close(fd);
    ASSERT_TRUE(PortOpened(run.pty));
    run.pty.Send("0.5\r\n");
    ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(log).find("0.5\n") != std::string::npos; },
                        std::chrono::seconds(10)));
    // What is left is the log's last page: records fill it, then wait.
    const std::string filler = disk.FillUp();
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += std::to_string(i) + ",0.012,OK\r\n";
    run.pty.Send(burst);
    ASSERT_TRUE(
        WaitFor([&] { return Filed(run.home).find(",999,0.012,OK\r\n") != std::string::npos; },
                std::chrono::seconds(10)));
    ASSERT_TRUE(run.station.Says("tallyport: stdout: No space left on device; "))
        << run.station.Stderr();
    const std::string whileFull = ReadFileBytes(log);
    EXPECT_EQ(whileFull, AsShown(Filed(run.home)).substr(0, whileFull.size()));
    EXPECT_EQ(whileFull.back(), '\n');

    EXPECT_NE(run.station.Stderr().find("tallyport: stdout: No space left on device; records "
                                        "wait for room (the files keep them all)\n"),
              std::string::npos)
        << run.station.Stderr();

    ::unlink(filler.c_str());
    EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(log) == AsShown(Filed(run.home)); },
                        std::chrono::seconds(10)))
        << ReadFileBytes(log).size() << " of " << AsShown(Filed(run.home)).size() << " bytes";
    EXPECT_TRUE(run.station.Says("tallyport: stdout has room again\n")) << run.station.Stderr();
}

}  // namespace
}  // namespace tallyport

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WaitFor;

// One command of `tallyport` other than a station, run to its end.
struct Command {
    int status = -1;
    std::string out;
    std::string err;
};

Command RunTallyport(const TempDir& home, std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}) {
    Headless program(home, std::move(args), std::move(env), Out::kRead, -1, false);
    Command c;
    c.status = program.Ended();
    c.out = program.Stdout();
    c.err = program.Stderr();
    return c;
}

// A machine's serial links as udev lays them out, with ptys for devices:
// scale A has a by-id and a by-path name, scale B (no serial number, so
// no by-id name of its own) only a by-path one.
struct FakeSerialTree {
    explicit FakeSerialTree(const TempDir& home)
        : root(home / "serial"),
          a(root + "/by-id/usb-Fake_Scale_A1-if00-port0"),
          b(root + "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0") {
        std::filesystem::create_symlink(a.slavePath(),
                                        root + "/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
    }
    std::map<std::string, std::string> Env() const { return {{"TALLYPORT_SERIAL_LINKS", root}}; }

    std::string root;
    PtyPort a;
    PtyPort b;
};

std::string PortLink(const TempDir& home, int n) {
    std::error_code ec;
    return std::filesystem::read_symlink(home / ("config/tallyport/ports/COM" + std::to_string(n)),
                                         ec)
        .string();
}

TEST(Ports, MapNamesTheStableNameTheDeviceHasAndRefusesWhatCannotBeAPort) {
    TempDir home;
    FakeSerialTree tree(home);
    WriteSettings(home, "");
    testing::WriteText(home / "plain", "x");
    const struct {
        std::vector<std::string> args;
        int status;
        int port;
        std::string link;  // what COM<port> names afterwards; empty for none
    } cases[] = {
        {{"--map", "COM3", tree.a.slavePath()},
         0,
         3,
         tree.root + "/by-id/usb-Fake_Scale_A1-if00-port0"},
        {{"--map", "com4", tree.root + "/by-id/usb-Fake_Scale_A1-if00-port0", "--by-path"},
         0,
         4,
         tree.root + "/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
        {{"--map", "5", tree.b.slavePath()},
         0,
         5,
         tree.root + "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
        {{"--map", "COM3", tree.b.slavePath()},
         0,
         3,
         tree.root + "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
        {{"--map", "COM6", "/dev/null"}, 1, 6, ""},
        {{"--map", "COM6", home / "plain"}, 1, 6, ""},
        {{"--map", "COM6", home / "none-such"}, 1, 6, ""},
        {{"--map", "COM0", tree.a.slavePath()}, 2, 0, ""},
        {{"--map", "COM100", tree.a.slavePath()}, 2, 100, ""},
        {{"--map", "COM6"}, 2, 6, ""},
        {{"--unmap", "COM5"}, 0, 5, ""},
        {{"--unmap", "COM5"}, 1, 5, ""},
    };
    for (const auto& c : cases) {
        const Command run = RunTallyport(home, c.args, tree.Env());
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << what << run.err;
        EXPECT_EQ(PortLink(home, c.port), c.link) << what;
        EXPECT_EQ(run.err.rfind("tallyport: ", 0), c.status != 0 ? 0u : std::string::npos)
            << what << run.err;
    }
}

// Two devices udev gives the same by-id name (adapters without a serial
// number): the link would lead to whichever came last, so the socket names
// the one chosen.
TEST(Ports, ADeviceSharingItsByIdNameIsMappedByPath) {
    platform::SerialDevice first, second, alone;
    first.node = "/dev/ttyUSB0";
    first.number = 1;
    first.idNames = {"usb-1a86_USB_Serial-if00-port0"};
    first.byId = {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"};
    first.byPath = {"/dev/serial/by-path/pci-0:1"};
    second = first;
    second.node = "/dev/ttyUSB1";
    second.number = 2;
    second.byId.clear();
    second.byPath = {"/dev/serial/by-path/pci-0:2"};
    alone.node = "/dev/ttyUSB2";
    alone.number = 3;
    alone.idNames = {"usb-FTDI_A1"};
    alone.byId = {"/dev/serial/by-id/usb-FTDI_A1"};
    alone.byPath = {"/dev/serial/by-path/pci-0:3"};
    const std::vector<platform::SerialDevice> devices{first, second, alone};
    const struct {
        std::string node;
        std::string target;
        std::string shared;
    } cases[] = {
        {"/dev/ttyUSB0", "/dev/serial/by-path/pci-0:1", "usb-1a86_USB_Serial-if00-port0"},
        {"/dev/ttyUSB1", "/dev/serial/by-path/pci-0:2", "usb-1a86_USB_Serial-if00-port0"},
        {"/dev/ttyUSB2", "/dev/serial/by-id/usb-FTDI_A1", ""},
        {"/dev/pts/7", "/dev/pts/7", ""},
    };
    for (const auto& c : cases) {
        const LinkChoice choice = ChooseLinkTarget(devices, c.node, false);
        EXPECT_EQ(choice.target, c.target) << c.node;
        EXPECT_EQ(choice.sharedId, c.shared) << c.node;
    }
}

TEST(Ports, ListShowsEachDeviceWithItsNamesPortsAndTheStationHoldingIt) {
    TempDir home;
    FakeSerialTree tree(home);
    WriteSettings(home, "[MODEL No]\nDISP1=0\n");
    PtyPort sim(home / "config", 7);
    ASSERT_EQ(RunTallyport(home, {"--map", "COM1", tree.a.slavePath()}, tree.Env()).status, 0);
    Headless station(home, {}, tree.Env());
    ASSERT_TRUE(tree.a.AwaitOpened(std::chrono::seconds(10))) << station.Stderr();

    const Command json = RunTallyport(home, {"--list-ports", "--json"}, tree.Env());
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string a = "{\"node\":\"" + tree.a.slavePath() + "\",\"byId\":[\"" + tree.root +
                          "/by-id/usb-Fake_Scale_A1-if00-port0\"],\"byPath\":[\"" + tree.root +
                          "/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0\"],\"driver\":\"pty\"";
    EXPECT_NE(json.out.find(a), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"ports\":[1],\"heldBy\":{\"slot\":1,\"pid\":" +
                            std::to_string(station.pid()) + "}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"node\":\"" + sim.slavePath() + "\""), std::string::npos);
    EXPECT_NE(json.out.find("\"ports\":[7],\"heldBy\":null"), std::string::npos) << json.out;

    const Command text = RunTallyport(home, {"--list-ports"}, tree.Env());
    EXPECT_NE(text.out.find(tree.a.slavePath() + "\n  by-id    " + tree.root), std::string::npos)
        << text.out;
    EXPECT_NE(
        text.out.find("  held by  station in slot 1 (process " + std::to_string(station.pid())),
        std::string::npos)
        << text.out;
}

// What udev knows, where the machine has it: every stable name it made is
// listed with its device, and no ttyS* without a port passes for one.
TEST(Ports, ListHoldsEveryStableNameUdevMadeOnThisMachine) {
    TempDir home;
    const Command json = RunTallyport(home, {"--list-ports", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::error_code ec;
    int seen = 0;
    for (const char* folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        for (const auto& link : std::filesystem::directory_iterator(folder, ec)) {
            EXPECT_NE(json.out.find("\"" + link.path().string() + "\""), std::string::npos)
                << link.path();
            ++seen;
        }
    }
    for (const auto& tty : std::filesystem::directory_iterator("/sys/class/tty", ec)) {
        const std::string name = tty.path().filename().string();
        if (name.rfind("ttyS", 0) != 0 || !std::filesystem::exists(tty.path() / "device")) continue;
        const bool none = ReadFileBytes(tty.path() / "type") == "0\n";
        EXPECT_NE(json.out.find("\"/dev/" + name + "\"" + std::string(",\"byId\"")),
                  std::string::npos)
            << name;
        const std::size_t at = json.out.find("\"/dev/" + name + "\"");
        const std::size_t flag = json.out.find("\"kernelOnly\":", at);
        EXPECT_EQ(json.out.compare(flag + 13, 4, none ? "true" : "fals"), 0) << name;
        ++seen;
    }
    if (seen == 0) GTEST_SKIP() << "no udev serial data on this machine";
}

// The station follows the link the moment it is re-pointed, files from the
// new device, and its journal says what the link named before and after.
TEST(Ports, MapWhileAStationRunsOnThePortReopensIt) {
    TempDir home;
    FakeSerialTree tree(home);
    WriteSettings(home, "[MODEL No]\nDISP1=0\n");
    ASSERT_EQ(RunTallyport(home, {"--map", "COM1", tree.a.slavePath()}, tree.Env()).status, 0);
    Headless station(home, {}, tree.Env());
    ASSERT_TRUE(tree.a.AwaitOpened(std::chrono::seconds(10))) << station.Stderr();
    tree.a.Send("1.5\r\n");
    ASSERT_TRUE(WaitFor([&] { return station.Stdout() == "1.5\n"; }, std::chrono::seconds(10)));

    ASSERT_EQ(RunTallyport(home, {"--map", "COM1", tree.b.slavePath()}, tree.Env()).status, 0);
    ASSERT_TRUE(tree.b.AwaitOpened(std::chrono::seconds(10))) << station.Stderr();
    tree.b.Send("2.5\r\n");
    tree.a.Send("9.9\r\n");
    ASSERT_TRUE(WaitFor([&] { return station.Stdout() == "1.5\n2.5\n"; }, std::chrono::seconds(10)))
        << station.Stdout() << station.Stderr();
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    std::string journal;
    for (const std::string& f : testing::ListFiles(home / "Velmora/journal")) {
        journal += ReadFileBytes(home / ("Velmora/journal/" + f));
    }
    EXPECT_NE(journal.find("\"event\":\"mapped\",\"port\":1,\"from\":\"" + tree.root +
                           "/by-id/usb-Fake_Scale_A1-if00-port0\",\"to\":\"" + tree.root +
                           "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\""),
              std::string::npos)
        << journal;
}

}  // namespace
}  // namespace tallyport

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WaitFor;

// Every journal entry of the home, in order.
std::string Journal(const TempDir& home) {
    std::string all;
    for (const std::string& f : testing::ListFiles(home / "Velmora/journal")) {
        all += ReadFileBytes(home / ("Velmora/journal/" + f));
    }
    return all;
}

// The sums of the journal's "polled" entries.
std::pair<long, long> PollCounts(const TempDir& home) {
    long sent = 0, skipped = 0;
    std::istringstream lines(Journal(home));
    for (std::string line; std::getline(lines, line);) {
        long s = 0, k = 0;
        const std::size_t at = line.find("\"event\":\"polled\",\"sent\":");
        if (at == std::string::npos) continue;
        if (std::sscanf(line.c_str() + at, "\"event\":\"polled\",\"sent\":%ld,\"skipped\":%ld", &s,
                        &k) == 2) {
            sent += s;
            skipped += k;
        }
    }
    return {sent, skipped};
}

void WritePolling(const TempDir& home, const std::string& command, int ms) {
    WriteSettings(home, "[MODEL No]\nDISP1=0\n[POLL COMMAND]\nDISP1=" + command +
                            "\n[POLL MS]\nDISP1=" + std::to_string(ms) + "\n");
}

// The instrument that answers only when asked, at 10 Hz for 10 s: each
// answer is filed exactly once, in order, and the journal counts the asks.
TEST(Polling, ThePolledSimulatorAnswersAtItsIntervalAndEachAnswerIsFiledOnce) {
    TempDir home;
    WritePolling(home, "SI\\r\\n", 100);
    std::filesystem::create_directories(home / "config/tallyport/ports");
    const pid_t sim = ::fork();
    if (sim == 0) {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::freopen("/dev/null", "w", stdout);
        ::execl(TALLYPORT_SIM, TALLYPORT_SIM, "--polled", "--count", "100", nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return !PortLink(home, 1).empty(); }, std::chrono::seconds(10)));
    const auto begun = std::chrono::steady_clock::now();
    Headless station(home, {});
    int status = -1;
    ASSERT_TRUE(
        WaitFor([&] { return ::waitpid(sim, &status, WNOHANG) == sim; }, std::chrono::seconds(30)));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%9.3f\n", 12.0 + i * 0.001);
        expected += line;
    }
    ASSERT_TRUE(WaitFor([&] { return station.Stdout().size() >= expected.size(); },
                        std::chrono::seconds(10)));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    EXPECT_EQ(station.Stdout(), expected);
    EXPECT_EQ(AsShown(Filed(home)), expected);
    // The first at the open, then one every 100 ms: the 100th answer comes
    // 9.9 s after the open.
    EXPECT_GE(took, 9.8);
    EXPECT_LT(took, 13.0);
    EXPECT_GE(PollCounts(home).first, 100);
}

// A line whose far end takes nothing: the command goes out while there is
// room, then every ask is skipped, never queued on top; once the far end
// reads again, asks go out again.
TEST(Polling, ACommandToAPortNobodyReadsIsSkippedNotQueued) {
    TempDir home;
    WritePolling(home, "SI\\r\\n", 50);
    PtyPort pty(home / "config", 1);
    // The far end's buffer filled, as by earlier asks nobody took.
    ::fcntl(pty.slaveFd(), F_SETFL, ::fcntl(pty.slaveFd(), F_GETFL) | O_NONBLOCK);
    // Full once the kernel has moved what it could to the far end's side
    // and still gives no room.
    const std::string fill(4096, 'x');
    pollfd room{pty.slaveFd(), POLLOUT, 0};
    std::size_t filled = 0;
    do {
        for (ssize_t n; (n = ::write(pty.slaveFd(), fill.data(), fill.size())) > 0;) filled += n;
    } while (::poll(&room, 1, 200) > 0);
    Headless station(home, {});
    ASSERT_TRUE(WaitFor([&] { return PollCounts(home).second >= 5; }, std::chrono::seconds(10)))
        << Journal(home) << station.Stderr();
    EXPECT_EQ(PollCounts(home).first, 0);

    // Nothing went out on top of the stalled bytes; once they are read,
    // the asks follow, whole.
    const std::string taken = pty.Receive(filled + 8, std::chrono::seconds(10));
    EXPECT_EQ(taken.substr(0, filled), std::string(filled, 'x'));
    EXPECT_EQ(taken.substr(filled, 8), "SI\r\nSI\r\n");
    ASSERT_TRUE(WaitFor([&] { return PollCounts(home).first >= 2; }, std::chrono::seconds(10)));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
}

// No interval: the instrument is asked when the port opens, and then only
// when the operator asks (SIGUSR1), each time once.
TEST(Polling, WithoutAnIntervalItAsksAtTheOpenAndOnSigusr1) {
    TempDir home;
    WritePolling(home, "SI\\r\\n", 0);
    PtyPort pty(home / "config", 1);
    Headless station(home, {});
    ASSERT_TRUE(pty.AwaitOpened(std::chrono::seconds(10)));
    EXPECT_EQ(pty.Receive(4, std::chrono::seconds(5)), "SI\r\n");
    EXPECT_EQ(pty.Receive(1, std::chrono::milliseconds(300)), "");
    station.Signal(SIGUSR1);
    EXPECT_EQ(pty.Receive(4, std::chrono::seconds(5)), "SI\r\n");
    pty.Send("5.5\r\n");
    ASSERT_TRUE(WaitFor([&] { return station.Stdout() == "5.5\n"; }, std::chrono::seconds(10)))
        << station.Stdout();
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    EXPECT_EQ(station.Stderr(), "");
}

// A SIGUSR1 as early as it can come is no end of the station: sent to the
// window the moment the program has become the window program (its toolkit
// still loading), or to a station without a window that was started with
// its signals blocked, which it takes once it can. Either then closes on
// SIGTERM as always.
TEST(Signals, ASigusr1AtOnceAfterTheStartIsHarmless) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    const struct {
        const char* what;
        bool headless;
        const sigset_t* blocked;
    } cases[] = {
        {"the window", false, nullptr},
        {"without a window, signals blocked", true, &blocked},
    };
    for (const auto& c : cases) {
        for (int start = 0; start < 3; ++start) {
            TempDir home;
            PtyPort pty(home / "config", 1);
            Headless station(home, {}, {{"QT_QPA_PLATFORM", "offscreen"}}, Out::kRead, -1,
                             c.headless, c.blocked);
            if (!c.headless) {
                const std::string exe = "/proc/" + std::to_string(station.pid()) + "/exe";
                ASSERT_TRUE(WaitFor(
                    [&] {
                        std::error_code gone;
                        const std::string to = std::filesystem::read_symlink(exe, gone).string();
                        return to.size() >= 16 && to.substr(to.size() - 16) == "tallyport-window";
                    },
                    std::chrono::seconds(10)))
                    << c.what;
            }
            station.Signal(SIGUSR1);
            EXPECT_TRUE(PortOpened(pty)) << c.what << ": " << station.Stderr();
            station.Signal(SIGTERM);
            EXPECT_EQ(station.Ended(), 0) << c.what << ", start " << start + 1;
        }
    }
}

// Without a runtime folder of its own (none named, as under `su -`) the
// window's toolkit has nothing to warn about, and the window still holds
// its slot where a station without a window looks for it.
TEST(Window, WithoutARuntimeFolderNothingIsWarnedAndTheSlotIsKept) {
    TempDir home;
    PtyPort pty(home / "config", 1);
    const std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                    {"XDG_RUNTIME_DIR", ""}};
    Headless window(home, {}, env, Out::kRead, -1, false);
    ASSERT_TRUE(PortOpened(pty)) << window.Stderr();
    Headless second(home, {"--slot", "1"}, env);
    EXPECT_EQ(second.Ended(), 1);
    EXPECT_NE(second.Stderr().find("slot 1 is held by another station"), std::string::npos)
        << second.Stderr();
    window.Signal(SIGTERM);
    EXPECT_EQ(window.Ended(), 0);
    EXPECT_EQ(window.Stderr().find("XDG_RUNTIME_DIR"), std::string::npos) << window.Stderr();
}

}  // namespace
}  // namespace tallyport
