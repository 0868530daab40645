// The settings file and the instance slots, with real files and processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/slots.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"

namespace tallyport {
namespace {

using testing::ReadFileBytes;
using testing::StationRig;
using testing::WriteText;

std::string SettingsPath(const StationRig& rig) {
    return rig.dir / "config/KORVAL.ini";
}

TEST(Profile, ReadsIntegersAsTheFileHoldsThem) {
    const std::string text =
        "; comment\n"
        "[COM No]\n"
        "DISP1=3\n"
        "disp2 = 12\n"
        "DISP3=  42abc\n"
        "DISP4=abc\n"
        "DISP5=\n"
        "DISP6=-7\n"
        "DISP7=+5\n"
        "DISP8=99999999999\n"
        "[com no]\n"
        "DISP9=8\n"
        "[COMNo]\n"
        "DISP9=9\n";
    struct Case {
        const char* section;
        const char* key;
        std::int32_t value;
    };
    const Case cases[] = {
        {"COM No", "DISP1", 3}, {"com NO", "Disp2", 12},         {"COM No", "DISP3", 42},
        {"COM No", "DISP4", 0}, {"COM No", "DISP5", -1},         {"COM No", "DISP6", -7},
        {"COM No", "DISP7", 5}, {"COM No", "DISP8", 2147483647}, {"COM No", "DISP9", -1},
        {"COMNo", "DISP9", 9},  {"MODEL No", "DISP1", -1},       {"COM No", "DISP", -1},
    };
    for (const Case& c : cases) {
        const auto value = platform::FindProfileValue(text, c.section, c.key);
        EXPECT_EQ(value ? platform::ParseProfileInt(*value, -1) : -1, c.value)
            << c.section << "/" << c.key;
    }
    std::string missing = "stale";
    EXPECT_TRUE(platform::ReadProfileText("/nonexistent/KORVAL.ini", missing).ok());
    EXPECT_EQ(missing, "");
}

TEST(Profile, WritesOneKeyAndKeepsEverythingElse) {
    struct Case {
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    };
    const Case cases[] = {
        {"", "COM No", "DISP1", "3", "[COM No]\nDISP1=3\n"},
        {"; mine\n[COM No]\nDISP1=3\n\n[Other]\nx = y\n", "com no", "DISP2", "4",
         "; mine\n[COM No]\nDISP1=3\nDISP2=4\n\n[Other]\nx = y\n"},
        {"[COM No]\r\nDISP1 = 3\r\n[X]\r\n", "COM No", "disp1", "-12",
         "[COM No]\r\ndisp1=-12\r\n[X]\r\n"},
        {"[A]\nk=1", "B", "k", "2", "[A]\nk=1\n[B]\nk=2\n"},
        {"[A]\nk=1", "A", "j", "2", "[A]\nk=1\nj=2\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::SetProfileValue(c.before, c.section, c.key, c.value), c.after)
            << "before: " << c.before;
    }
}

TEST(Settings, DefaultsPerSlotWithoutAFile) {
    StationRig rig(0);
    rig.station->LoadSettings();
    for (int slot = 0; slot < kSlotCount; ++slot) {
        EXPECT_EQ(rig.station->m_portNo[slot], slot + 1);
        EXPECT_EQ(rig.station->m_modelNo[slot], slot);
        // Each slot's window a step off the one before, not on top of it.
        EXPECT_EQ(rig.station->m_dispX[slot], slot * 32);
        EXPECT_EQ(rig.station->m_dispY[slot], slot * 32);
        EXPECT_EQ(rig.station->m_dispMode[slot], 0);
    }
}

TEST(Settings, ReadsTheExampleFile) {
    StationRig rig(0);
    WriteText(SettingsPath(rig),
              "[COM No]\nDISP1=3\nDISP2=4\nDISP3=12\n[MODEL No]\nDISP1=0\nDISP2=9\nDISP3=4\n"
              "[DISP X]\nDISP1=120\n[DISP Y]\nDISP1=80\n[DISP MODE]\nDISP1=0\nDISP2=2\nDISP3=1\n");
    rig.station->LoadSettings();
    const Station& s = *rig.station;
    EXPECT_EQ(std::vector<int>(s.m_portNo, s.m_portNo + 4), (std::vector<int>{3, 4, 12, 4}));
    EXPECT_EQ(std::vector<int>(s.m_modelNo, s.m_modelNo + 4), (std::vector<int>{0, 9, 4, 3}));
    EXPECT_EQ(std::vector<int>(s.m_dispX, s.m_dispX + 3), (std::vector<int>{120, 32, 64}));
    EXPECT_EQ(std::vector<int>(s.m_dispY, s.m_dispY + 3), (std::vector<int>{80, 32, 64}));
    EXPECT_EQ(std::vector<int>(s.m_dispMode, s.m_dispMode + 4), (std::vector<int>{0, 2, 1, 0}));
}

TEST(Settings, WritesTheOwnSlotOnlyAndReadsNegativesBack) {
    StationRig rig(0);
    const std::string original = "# hand-edited\n[DISP X]\nDISP1=5\n\n[Extra]\nkeep=me\n";
    WriteText(SettingsPath(rig), original);
    rig.station->m_slot = 2;
    rig.station->WriteOwnSetting("DISP X", -300);
    rig.station->WriteOwnSetting("COM No", 7);
    EXPECT_EQ(ReadFileBytes(SettingsPath(rig)),
              "# hand-edited\n[DISP X]\nDISP1=5\nDISP3=-300\n\n[Extra]\nkeep=me\n"
              "[COM No]\nDISP3=7\n");

    StationRig next(0);
    WriteText(SettingsPath(next), ReadFileBytes(SettingsPath(rig)));
    next.station->LoadSettings();
    EXPECT_EQ(next.station->m_dispX[2], -300);
    EXPECT_EQ(next.station->m_portNo[2], 7);
    EXPECT_EQ(next.station->m_dispX[0], 5);
}

TEST(Settings, NineProcessesWritingAtOnceLoseNoKey) {
    StationRig rig(0);
    constexpr int kRounds = 40;
    const char* sections[] = {"COM No", "MODEL No", "DISP X", "DISP Y", "DISP MODE"};
    std::vector<pid_t> children;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const pid_t pid = fork();
        if (pid == 0) {
            rig.station->m_slot = slot;
            for (int round = 1; round <= kRounds; ++round) {
                for (const char* section : sections) {
                    rig.station->WriteOwnSetting(section, slot * 1000 + round);
                }
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = ReadFileBytes(SettingsPath(rig));
    for (int slot = 0; slot < kSlotCount; ++slot) {
        for (const char* section : sections) {
            const auto value =
                platform::FindProfileValue(text, section, "DISP" + std::to_string(slot + 1));
            ASSERT_TRUE(value.has_value()) << section << " slot " << slot;
            EXPECT_EQ(*value, std::to_string(slot * 1000 + kRounds));
        }
    }
}

TEST(Settings, TheEndsOfThe32BitRangeComeBackAsTheyWere) {
    StationRig rig(0);
    const std::string text =
        "[COM No]\nDISP1=2147483647\n[MODEL No]\nDISP1=-2147483648\n[DISP X]\n"
        "DISP1=-2147483648\n[DISP Y]\nDISP1=2147483647\n[DISP MODE]\nDISP1=-2147483648\n";
    WriteText(SettingsPath(rig), text);
    Station& s = *rig.station;
    s.LoadSettings();
    EXPECT_EQ(s.m_portNo[0], INT32_MAX);
    EXPECT_EQ(s.m_modelNo[0], INT32_MIN);
    EXPECT_EQ(s.m_dispX[0], INT32_MIN);
    EXPECT_EQ(s.m_dispY[0], INT32_MAX);
    s.WriteOwnSetting("COM No", s.m_portNo[0]);
    s.WriteOwnSetting("MODEL No", s.m_modelNo[0]);
    s.WriteOwnSetting("DISP X", s.m_dispX[0]);
    s.WriteOwnSetting("DISP Y", s.m_dispY[0]);
    s.WriteOwnSetting("DISP MODE", s.m_dispMode[0]);
    EXPECT_EQ(ReadFileBytes(SettingsPath(rig)), text);
}

TEST(Settings, ALinkedFileStaysALinkAndItsTargetIsReplaced) {
    for (const bool targetExists : {true, false}) {
        StationRig rig(0);
        const std::string ini = SettingsPath(rig);
        const std::string target = rig.dir / "shared/real.ini";
        ::mkdir((rig.dir / "shared").c_str(), 0700);
        ::mkdir((rig.dir / "config").c_str(), 0700);
        if (targetExists) WriteText(target, "[COM No]\nDISP2=4\n");
        ASSERT_EQ(::symlink("../shared/real.ini", ini.c_str()), 0);

        rig.station->WriteOwnSetting("COM No", 7);
        struct stat st {};
        ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
        EXPECT_EQ(ReadFileBytes(target),
                  targetExists ? "[COM No]\nDISP2=4\nDISP1=7\n" : "[COM No]\nDISP1=7\n");
        EXPECT_EQ(testing::ListFiles(rig.dir / "config"), std::vector<std::string>{"KORVAL.ini"});
    }
}

// A settings file the station cannot use is named on stderr with the
// reason; the station starts on the defaults and leaves what stands under
// the file's name as it was.
TEST(Settings, FaultsAreSaidOnStderrAndTheDefaultsHold) {
    struct Case {
        const char* what;
        std::function<void(const std::string& ini)> make;
        bool bitesRoot;          // permissions do not stop root
        const char* readReason;  // none when the file reads
        const char* writeReason;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& ini) { ::mkfifo(ini.c_str(), 0600); }, true,
         "open: not a regular file", "open: not a regular file"},
        {"a folder", [](const std::string& ini) { ::mkdir(ini.c_str(), 0700); }, true,
         "open: not a regular file", "open: not a regular file"},
        {"an unreadable file",
         [](const std::string& ini) {
             WriteText(ini, "[COM No]\nDISP1=5\n");
             ::chmod(ini.c_str(), 0);
         },
         false, "open: Permission denied", "open: Permission denied"},
        {"a folder without write access",
         [](const std::string& ini) {
             WriteText(ini, "[COM No]\nDISP1=1\n");
             ::chmod(ini.substr(0, ini.rfind('/')).c_str(), 0500);
         },
         false, nullptr, "lock: Permission denied"},
    };
    for (const Case& c : cases) {
        if (!c.bitesRoot && geteuid() == 0) continue;
        StationRig rig(0);
        const std::string ini = SettingsPath(rig);
        ::mkdir((rig.dir / "config").c_str(), 0700);
        c.make(ini);
        struct stat before {};
        ::lstat(ini.c_str(), &before);

        ::testing::internal::CaptureStderr();
        rig.station->LoadSettings();
        const std::string read = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read, c.readReason ? "tallyport: cannot read the settings file " + ini + ": " +
                                           c.readReason + "\n"
                                     : "")
            << c.what;
        EXPECT_EQ(rig.station->m_portNo[0], 1) << c.what;

        ::testing::internal::CaptureStderr();
        rig.station->WriteOwnSetting("COM No", 3);
        rig.station->WriteOwnSetting("MODEL No", 2);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "tallyport: cannot write the settings file " + ini + ": " + c.writeReason + "\n")
            << c.what;
        struct stat after {};
        ::lstat(ini.c_str(), &after);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << c.what;
        ::chmod((rig.dir / "config").c_str(), 0700);
    }
}

// A process that claims a slot, reports it on a pipe and holds it until
// killed.
struct Claimant {
    pid_t pid = -1;
    int slot = -2;
    std::vector<std::string> messages;
};

Claimant StartClaimant(const std::string& slotDir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    Claimant c;
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        testing::RecordingHost host;
        testing::FakeClock clock;
        Station station(host, clock, StationPaths{"/nonexistent", "/nonexistent", slotDir});
        const int slot = station.ClaimInstanceSlot() ? station.m_slot : -1;
        const std::string report =
            std::to_string(slot) + (host.messages.empty() ? "" : " " + host.messages[0]);
        if (write(fds[1], report.data(), report.size()) < 0) _exit(1);
        close(fds[1]);
        if (slot < 0) _exit(0);
        pause();
        _exit(0);
    }
    close(fds[1]);
    char buf[256] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    const std::string report(buf, n > 0 ? n : 0);
    c.slot = std::stoi(report);
    if (report.find(' ') != std::string::npos)
        c.messages.push_back(report.substr(report.find(' ') + 1));
    return c;
}

void Stop(Claimant& c) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
}

TEST(Slots, NineStationsHoldNineSlotsAndATenthIsRefused) {
    testing::TempDir dir;
    const std::string slotDir = dir / "run/tallyport";
    ::mkdir((dir / "run").c_str(), 0700);
    std::vector<Claimant> running;
    for (int i = 0; i < kSlotCount; ++i) running.push_back(StartClaimant(slotDir));
    std::set<int> slots;
    for (const Claimant& c : running) slots.insert(c.slot);
    EXPECT_EQ(slots, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    Claimant tenth = StartClaimant(slotDir);
    EXPECT_EQ(tenth.slot, -1);
    EXPECT_EQ(tenth.messages, std::vector<std::string>{"これ以上プログラムは開けません"});
    int status = 0;
    waitpid(tenth.pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Killed holders free their slots; the next claimant takes the lowest.
    Stop(running[5]);
    Stop(running[2]);
    Claimant next = StartClaimant(slotDir);
    EXPECT_EQ(next.slot, 2);
    running.push_back(next);
    for (Claimant& c : running) {
        if (c.pid != running[5].pid && c.pid != running[2].pid) Stop(c);
    }

    struct stat st {};
    ASSERT_EQ(::stat(slotDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A slot folder that is not the user's own is refused as what it is: no
// all-slots-taken message, and the program is to end with status 1.
TEST(Slots, AFolderThatIsNotTheUsersOwnIsRefusedWithItsReason) {
    testing::TempDir dir;
    ::mkdir((dir / "real").c_str(), 0700);
    ::symlink((dir / "real").c_str(), (dir / "link").c_str());
    ::mkdir((dir / "others").c_str(), 0700);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "others").c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string folder;
        std::string reason;
    };
    std::vector<Case> cases = {{dir / "link", "is a link"}};
    if (root) cases.push_back({dir / "others", "belongs to another user"});
    for (const Case& c : cases) {
        const platform::SlotClaim claim = platform::ClaimLowestSlot(c.folder, "korvalmx", 9);
        EXPECT_EQ(claim.slot, -1);
        EXPECT_EQ(claim.error, c.folder + ": " + c.reason);

        testing::RecordingHost host;
        testing::FakeClock clock;
        Station station(host, clock, StationPaths{"/nonexistent", "/nonexistent", c.folder});
        EXPECT_FALSE(station.ClaimInstanceSlot());
        EXPECT_TRUE(host.messages.empty());
        EXPECT_EQ(station.ExitStatus(), 1);
    }
    EXPECT_TRUE(testing::ListFiles(dir / "real").empty());
}

TEST(Slots, WithoutARuntimeFolderTheMarkersStayInTheHome) {
    testing::TempDir home;
    testing::ScopedEnv homeEnv("HOME", home.path());
    {
        testing::ScopedEnv noRuntime("XDG_RUNTIME_DIR");
        {
            testing::ScopedEnv noState("XDG_STATE_HOME", "relative/is/ignored");
            EXPECT_EQ(platform::SlotDir(), home / ".local/state/tallyport");
        }
        testing::ScopedEnv state("XDG_STATE_HOME", home / "state");
        EXPECT_EQ(platform::SlotDir(), home / "state/tallyport");
    }
    testing::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", home / "run");
    EXPECT_EQ(platform::SlotDir(), home / "run/tallyport");
}

}  // namespace
}  // namespace tallyport
