// The window program as a process: offscreen, in a temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/profile.h"
#include "platform/slots.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "tests/support/window_rig.h"
#include "window/display_check.h"

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ReadFileBytes;
using testing::SlotHolders;
using testing::TempDir;

// The real program, offscreen, in a temporary home.
class StationProcess {
public:
    explicit StationProcess(const TempDir& home, bool withRuntimeDir = true) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home / "config"));
        env.remove("XDG_STATE_HOME");
        if (withRuntimeDir) {
            env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path()));
        } else {
            env.remove("XDG_RUNTIME_DIR");
        }
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process_.setProcessEnvironment(env);
        process_.start(TALLYPORT_BINARY, {});
        process_.waitForStarted();
    }
    ~StationProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // Waits for the program to say `text` on stderr.
    bool Says(const std::string& text, int timeoutMs = 10000) {
        QElapsedTimer t;
        t.start();
        while (Stderr().find(text) == std::string::npos) {
            if (t.hasExpired(timeoutMs) || process_.state() == QProcess::NotRunning) return false;
            process_.waitForReadyRead(50);
        }
        return true;
    }
    std::string Stderr() {
        err_ += process_.readAllStandardError().toStdString();
        return err_;
    }
    void Signal(int sig) { ::kill(static_cast<pid_t>(process_.processId()), sig); }
    // The exit status once the program has ended, -1 if it did not end.
    int Ended(int timeoutMs = 10000) {
        if (!process_.waitForFinished(timeoutMs)) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

private:
    QProcess process_;
    std::string err_;
};

std::string SettingsIn(const TempDir& home) {
    return ReadFileBytes(home / "config/tallyport/KORVAL.ini");
}

// A window that cannot open says why, and what to do: the package that
// brings the toolkit's Wayland platform, or --headless where nothing names
// a display.
TEST(Program, AWindowThatCannotOpenNamesTheCauseAndTheRemedy) {
    const struct {
        DisplayEnvironment env;
        bool waylandPlugin;
        const char* line;
    } cases[] = {
        {{false, true, "WAYLAND_DISPLAY=wayland-0"},
         false,
         "tallyport: cannot open the display (WAYLAND_DISPLAY=wayland-0): the Qt platform for "
         "Wayland is not installed (Debian: apt install qt6-wayland), and no X display is "
         "named\n"},
        {{true, true, "WAYLAND_DISPLAY=wayland-0, DISPLAY=:5"},
         false,
         "tallyport: cannot open the display (WAYLAND_DISPLAY=wayland-0, DISPLAY=:5): the Qt "
         "platform for Wayland is not installed (Debian: apt install qt6-wayland)\n"},
        {{false, false, "QT_QPA_PLATFORM=wayland"},
         true,
         "tallyport: no display (DISPLAY and WAYLAND_DISPLAY are unset; QT_QPA_PLATFORM=wayland); "
         "start it from a desktop session, or without a window: tallyport --headless\n"},
        {{false, true, "WAYLAND_DISPLAY=gone"},
         true,
         "tallyport: cannot open the display (WAYLAND_DISPLAY=gone); start it from a desktop "
         "session, or without a window: tallyport --headless\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoWindowMessage(c.env, c.waylandPlugin), c.line) << c.env.named;
    }
}

// The real program, where the toolkit gives up: one line, status 1.
TEST(Program, ADisplayThatCannotBeOpenedIsOneLine) {
    TempDir home;
    const std::string socket = home / "no-compositor";
    const struct {
        std::vector<std::pair<const char*, std::string>> env;
        const char* starts;
    } cases[] = {
        {{{"QT_QPA_PLATFORM", "xcb"}},
         "tallyport: no display (DISPLAY and WAYLAND_DISPLAY are unset; QT_QPA_PLATFORM=xcb)"},
        // Wayland alone is named: the Wayland platform is tried, not X11.
        {{{"WAYLAND_DISPLAY", socket}},
         "tallyport: cannot open the display (QT_QPA_PLATFORM=wayland, WAYLAND_DISPLAY="},
    };
    for (const auto& c : cases) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        for (const auto& [name, value] : c.env) env.insert(name, QString::fromStdString(value));
        env.insert("HOME", QString::fromStdString(home.path()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home / "config"));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path()));
        program.setProcessEnvironment(env);
        program.start(TALLYPORT_BINARY, {});
        ASSERT_TRUE(program.waitForFinished(30000)) << c.starts;
        const QString err = QString::fromUtf8(program.readAllStandardError());
        EXPECT_EQ(program.exitCode(), 1) << c.starts;
        EXPECT_TRUE(err.startsWith(QString::fromUtf8(c.starts))) << err.toStdString();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    }
}

TEST(Program, ASignalClosesTheWindowKeepsTheSettingsAndGivesThePortBack) {
    TempDir home;
    PtyPort pty(home / "config", 1);
    const testing::TtyState before(pty.slaveFd());
    StationProcess station(home);
    // Lines sent before the station has opened its port are dropped.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            pty.Send("1\r\n");
            return !testing::ListRecordFiles(home / "Velmora").empty();
        },
        10000));
    // Never exclusive: a pseudo-terminal would stay so after a kill -9.
    EXPECT_EQ(testing::TtyState(pty.slaveFd()).exclusive, 0);
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    const std::string ini = SettingsIn(home);
    EXPECT_EQ(platform::FindProfileValue(ini, "COM No", "DISP1"), "1");
    EXPECT_EQ(platform::FindProfileValue(ini, "DISP MODE", "DISP1"), "0");
    // The next program finds the tty as it was: not exclusive, its settings back.
    EXPECT_TRUE(testing::TtyState(pty.slaveFd()) == before);
}

// SIGUSR1 asks the instrument in the window as F5 does, and the window
// goes on: the signal's own action would have ended it.
TEST(Program, SigusrOneAsksTheInstrumentAndTheWindowGoesOn) {
    TempDir home;
    PtyPort pty(home / "config", 1);
    testing::WriteText(home / "config/tallyport/KORVAL.ini", "[POLL COMMAND]\nDISP1=SI\\r\\n\n");
    StationProcess station(home);
    ASSERT_TRUE(pty.AwaitOpened(std::chrono::seconds(10))) << station.Stderr();
    ASSERT_EQ(pty.Receive(4, std::chrono::seconds(10)), "SI\r\n") << "asked when the port opens";
    station.Signal(SIGUSR1);
    EXPECT_EQ(pty.Receive(4, std::chrono::seconds(10)), "SI\r\n") << station.Stderr();
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0) << station.Stderr();
}

// The real program, its adapter pulled out and plugged back in twice:
// every line sent while a device was there is filed once, whole, in order.
TEST(Program, UnpluggedAndPluggedBackItFilesEveryLineOnce) {
    TempDir home;
    std::filesystem::create_directories(home / "config/tallyport");
    std::ofstream(home / "config/tallyport/KORVAL.ini") << "[MODEL No]\nDISP1=2\n";
    auto pty = std::make_unique<PtyPort>(home / "config", 1);
    StationProcess station(home);
    auto filed = [&] {
        std::string all;
        for (const std::string& f : testing::ListRecordFiles(home / "Velmora"))
            all += ReadFileBytes(home / "Velmora/" + f);
        return all;
    };
    // Lines before the station has opened its port are dropped: probe until
    // one is filed.
    int probes = 0;
    auto probe = [&] {
        const std::string line = "0,0." + std::to_string(++probes) + ",OK\r\n";
        return QTest::qWaitFor(
            [&] {
                pty->Send(line);
                return filed().find(line) != std::string::npos;
            },
            10000);
    };
    std::string sent;
    int next = 1;
    auto sendBatch = [&] {
        for (int end = next + 200; next < end; ++next) {
            const std::string line = std::to_string(next) + ",0.5,OK\r\n";
            pty->Send(line);
            sent += line;
        }
        return QTest::qWaitFor(
            [&] { return filed().find(std::to_string(next - 1) + ",0.5,OK") != std::string::npos; },
            10000);
    };
    ASSERT_TRUE(probe());
    ASSERT_TRUE(sendBatch());
    for (int round = 0; round < 2; ++round) {
        pty->Unplug();
        ASSERT_TRUE(station.Says("tallyport: COM01 lost", 5000)) << station.Stderr();
        pty.reset();
        pty = std::make_unique<PtyPort>(home / "config", 1);
        ASSERT_TRUE(probe()) << station.Stderr();
        ASSERT_TRUE(sendBatch());
    }
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    std::string records;
    std::istringstream lines(filed());
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.size() > 18 ? line[17] : '?', ',') << line;
        if (line.compare(18, 4, "0,0.") != 0) records += line.substr(18) + "\n";
    }
    std::string expected;
    std::istringstream sentLines(sent);
    for (std::string line; std::getline(sentLines, line);) expected += line + "\n";
    EXPECT_TRUE(records == expected) << records.size() << " of " << expected.size() << " bytes";
}

// The start-up box "ポートが開けません" is open when the signal comes: the
// box goes, the close command's writes are made, the program ends.
TEST(Program, ASignalDuringTheStartUpBoxEndsWithTheCloseWrites) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXFSZ}) {
        TempDir home;
        std::filesystem::create_directories(home / "config/tallyport/ports");
        ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM1").c_str());
        StationProcess station(home);
        ASSERT_TRUE(station.Says(
            "tallyport: ポートが開けません: /dev/no-such-adapter: No such file or directory\n"))
            << station.Stderr();
        station.Signal(sig);
        EXPECT_EQ(station.Ended(), 0) << "signal " << sig;
        EXPECT_EQ(SettingsIn(home),
                  "[COM No]\nDISP1=1\n[MODEL No]\nDISP1=0\n[DISP X]\nDISP1=0\n[DISP Y]\n"
                  "DISP1=0\n[DISP MODE]\nDISP1=0\n")
            << "signal " << sig;
    }
}

TEST(Program, ASignalDuringTheTenthCopysBoxEndsItWithoutWriting) {
    TempDir home;
    const SlotHolders holders(home / "tallyport");
    StationProcess station(home);
    EXPECT_TRUE(station.Says("これ以上プログラムは開けません"));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    EXPECT_FALSE(testing::FileExists(home / "config/tallyport/KORVAL.ini"));
}

// Without a runtime folder the slots live in the user's home; a slot
// folder that is not the user's own ends the program with the reason, not
// with the all-slots-taken box.
TEST(Program, TheSlotFolderIsTheUsersOwnOrTheProgramSaysWhy) {
    {
        TempDir home;
        PtyPort pty(home / "config", 1);
        StationProcess station(home, false);
        const std::string slotDir = home / ".local/state/tallyport";
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return testing::FileExists(slotDir + "/korvalmx0"); }, 10000));
        struct stat st {};
        ASSERT_EQ(::stat(slotDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        station.Signal(SIGTERM);
        EXPECT_EQ(station.Ended(), 0);
    }
    {
        TempDir home;
        TempDir elsewhere;
        ::symlink(elsewhere.path().c_str(), (home / "tallyport").c_str());
        StationProcess station(home);
        // Said on stderr as the box opens; a signal ends the box unanswered.
        EXPECT_TRUE(station.Says(home / "tallyport: is a link")) << station.Stderr();
        station.Signal(SIGTERM);
        EXPECT_EQ(station.Ended(), 1);
        EXPECT_EQ(station.Stderr().find("これ以上"), std::string::npos);
    }
}

// What became of the window station's standard descriptors when it started.
enum class Streams {
    kStderrReaderGone,  // `2>&1 | tee`, tee ended since
    kStderrFull,        // a reader that stopped reading
    kAllClosed,         // stdin, stdout and stderr closed
};

// The real program, offscreen, in a temporary home, started with the
// descriptors `streams` describes (QProcess would give it pipes of its own).
class BareStation {
public:
    BareStation(const TempDir& home, Streams streams) {
        std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home / "config",
                                        "XDG_RUNTIME_DIR=" + home.path(),
                                        "QT_QPA_PLATFORM=offscreen"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            const std::string name = var.substr(0, var.find('='));
            if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name != "QT_QPA_PLATFORM") {
                env.push_back(var);
            }
        }
        std::vector<char*> envp;
        for (std::string& var : env) envp.push_back(var.data());
        envp.push_back(nullptr);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
        if (streams == Streams::kStderrFull) Fill(err[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (streams == Streams::kAllClosed) {
                for (int fd = 0; fd <= 2; ++fd) ::close(fd);
            } else {
                ::dup2(err[1], 2);
            }
            // As a shell starts it: none of the test's ptys held open.
            ::close_range(3, ~0U, 0);
            char* argv[] = {const_cast<char*>(TALLYPORT_BINARY), nullptr};
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(err[1]);
        errRead_ = err[0];
    }
    ~BareStation() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errRead_ >= 0) ::close(errRead_);
    }

    // Whether it has `path` open.
    bool Holds(const std::string& path) const {
        std::error_code ec;
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
        }
        return false;
    }
    void CloseStderrsReader() {
        ::close(errRead_);
        errRead_ = -1;
    }
    // True when it is still running and SIGTERM ends it with status 0.
    bool EndsOnSigterm() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != 0) return false;
        ::kill(pid_, SIGTERM);
        if (!testing::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                              std::chrono::seconds(10))) {
            return false;
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // Fills the pipe as a reader that stopped leaves it, then gives the
    // program the blocking writes it would have.
    static void Fill(int fd) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        static const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        ::fcntl(fd, F_SETFL, 0);
    }

    pid_t pid_ = -1;
    int errRead_ = -1;
};

// Whatever became of its standard descriptors, the window station lives
// through its next message ("COM01 lost", on stderr), opens its port again
// when it returns, files, and ends on a signal with its close writes and
// the port given back.
TEST(Program, ItsStandardDescriptorsNeitherEndNorHoldTheWindowStation) {
    const struct {
        const char* what;
        Streams streams;
    } cases[] = {
        {"stderr's reader gone", Streams::kStderrReaderGone},
        {"stderr's reader stopped", Streams::kStderrFull},
        {"descriptors 0 to 2 closed", Streams::kAllClosed},
    };
    for (const auto& c : cases) {
        TempDir home;
        auto pty = std::make_unique<PtyPort>(home / "config", 1);
        BareStation station(home, c.streams);
        ASSERT_TRUE(pty->AwaitOpened(std::chrono::seconds(10))) << c.what;
        if (c.streams == Streams::kStderrReaderGone) station.CloseStderrsReader();
        const std::string unplugged = pty->slavePath();
        pty->Unplug();
        // It has said "COM01 lost" once it has let the port go.
        ASSERT_TRUE(
            testing::WaitFor([&] { return !station.Holds(unplugged); }, std::chrono::seconds(10)))
            << c.what;
        pty.reset();
        pty = std::make_unique<PtyPort>(home / "config", 1);
        const testing::TtyState before(pty->slaveFd());
        ASSERT_TRUE(pty->AwaitOpened(std::chrono::seconds(10)))
            << c.what << ": the station did not outlive its message";
        // Two lines, each waited for: by the second the station has taken
        // every event its message could have caused.
        for (const std::string line : {"1\r\n", "2\r\n"}) {
            pty->Send(line);
            EXPECT_TRUE(testing::WaitFor(
                [&] {
                    const std::vector<std::string> files =
                        testing::ListRecordFiles(home / "Velmora");
                    return !files.empty() &&
                           ReadFileBytes(home / ("Velmora/" + files[0])).find(line) !=
                               std::string::npos;
                },
                std::chrono::seconds(10)))
                << c.what << ": " << line;
        }
        EXPECT_TRUE(station.EndsOnSigterm()) << c.what;
        EXPECT_NE(SettingsIn(home).find("[COM No]\nDISP1=1\n"), std::string::npos) << c.what;
        EXPECT_TRUE(testing::TtyState(pty->slaveFd()) == before) << c.what;
    }
}

}  // namespace
}  // namespace tallyport
