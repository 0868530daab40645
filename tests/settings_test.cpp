// The settings file and the instance slots, with real files and processes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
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

// Builds the path only. The file need not exist: tests that want one to start from write it
// themselves, and the others let the station create it.
std::string SettingsPath(const StationRig& rig) {
    return rig.dir / "config/KORVAL.ini";
}

// One value of the first `count` slots, as read.
std::vector<int> Column(const Station& s, std::int32_t SlotSettings::*field, int count) {
    std::vector<int> out;
    for (int slot = 0; slot < count; ++slot) out.push_back(s.settings().slot[slot].*field);
    return out;
}

TEST(Settings, DefaultsPerSlotWithoutAFile) {
    StationRig rig(0);
    rig.station->LoadSettings();
    for (int slot = 0; slot < kSlotCount; ++slot) {
        EXPECT_EQ(rig.station->settings().slot[slot].port, slot + 1);
        EXPECT_EQ(rig.station->settings().slot[slot].model, slot);
        // Each slot's window a step off the one before, not on top of it.
        EXPECT_EQ(rig.station->settings().slot[slot].x, slot * 32);
        EXPECT_EQ(rig.station->settings().slot[slot].y, slot * 32);
        EXPECT_EQ(rig.station->settings().slot[slot].windowMode, 0);
    }
}

TEST(Settings, ReadsTheExampleFile) {
    StationRig rig(0);
    WriteText(SettingsPath(rig),
              "[COM No]\nDISP1=3\nDISP2=4\nDISP3=12\n[MODEL No]\nDISP1=0\nDISP2=9\nDISP3=4\n"
              "[DISP X]\nDISP1=120\n[DISP Y]\nDISP1=80\n[DISP MODE]\nDISP1=0\nDISP2=2\nDISP3=1\n");
    rig.station->LoadSettings();
    const Station& s = *rig.station;
    EXPECT_EQ(Column(s, &SlotSettings::port, 4), (std::vector<int>{3, 4, 12, 4}));
    EXPECT_EQ(Column(s, &SlotSettings::model, 4), (std::vector<int>{0, 9, 4, 3}));
    EXPECT_EQ(Column(s, &SlotSettings::x, 3), (std::vector<int>{120, 32, 64}));
    EXPECT_EQ(Column(s, &SlotSettings::y, 3), (std::vector<int>{80, 32, 64}));
    EXPECT_EQ(Column(s, &SlotSettings::windowMode, 4), (std::vector<int>{0, 2, 1, 0}));
}

TEST(Settings, WritesTheOwnSlotOnlyAndReadsNegativesBack) {
    StationRig rig(0);
    const std::string original = "# hand-edited\n[DISP X]\nDISP1=5\n\n[Extra]\nkeep=me\n";
    WriteText(SettingsPath(rig), original);
    ASSERT_TRUE(rig.station->ClaimSlot(2));
    rig.station->WriteOwnSetting(SettingKey::kPlaceX, -300);
    rig.station->WriteOwnSetting(SettingKey::kPort, 7);
    EXPECT_EQ(ReadFileBytes(SettingsPath(rig)),
              "# hand-edited\n[DISP X]\nDISP1=5\nDISP3=-300\n\n[Extra]\nkeep=me\n"
              "[COM No]\nDISP3=7\n");

    StationRig next(0);
    WriteText(SettingsPath(next), ReadFileBytes(SettingsPath(rig)));
    next.station->LoadSettings();
    EXPECT_EQ(next.station->settings().slot[2].x, -300);
    EXPECT_EQ(next.station->settings().slot[2].port, 7);
    EXPECT_EQ(next.station->settings().slot[0].x, 5);
}

TEST(Settings, NineProcessesWritingAtOnceLoseNoKey) {
    StationRig rig(0);
    constexpr int kRounds = 40;
    const SettingKey keys[] = {SettingKey::kPort, SettingKey::kModel, SettingKey::kPlaceX,
                               SettingKey::kPlaceY, SettingKey::kWindowMode};
    std::vector<pid_t> children;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const pid_t pid = fork();
        if (pid == 0) {
            SettingsFile file(rig.host, rig.dir / "config");
            for (int round = 1; round <= kRounds; ++round) {
                for (const SettingKey key : keys) file.Write(slot, key, slot * 1000 + round);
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
    const char* sections[] = {"COM No", "MODEL No", "DISP X", "DISP Y", "DISP MODE"};
    for (int slot = 0; slot < kSlotCount; ++slot) {
        for (const char* section : sections) {
            const auto value =
                platform::FindProfileValue(text, section, "DISP" + std::to_string(slot + 1));
            ASSERT_TRUE(value.has_value()) << section << " slot " << slot;
            EXPECT_EQ(*value, std::to_string(slot * 1000 + kRounds));
        }
    }
}

// Port and model choose the device and where records go: a value no list
// offers reads as the default, is said once for the station's own slot, and
// the default is what the close writes back. Positions come back as they
// were, to the ends of the 32-bit range.
TEST(Settings, PortsAndModelsPastTheirListsReadAsTheDefaultsPositionsAsTheyWere) {
    StationRig rig(0);
    struct Case {
        const char* port;
        const char* model;
        std::int32_t portRead;
        std::int32_t modelRead;
    };
    // One slot each: slot n defaults to port n and model n-1.
    const Case cases[] = {
        {"65537", "99", 1, 0},
        {"0", "-1", 2, 1},
        {"1", "0", 1, 0},
        {"99", "9", 99, 9},
        {"100", "10", 5, 4},
        {"-1", "2147483647", 6, 5},
        {"2147483647", "-2147483648", 7, 6},
        {"-2147483648", "4", 8, 4},
        {"abc", "", 9, 8},
    };
    std::string text = "[COM No]\n";
    for (int slot = 0; slot < kSlotCount; ++slot) {
        text += "DISP" + std::to_string(slot + 1) + "=" + cases[slot].port + "\n";
    }
    text += "[MODEL No]\n";
    for (int slot = 0; slot < kSlotCount; ++slot) {
        text += "DISP" + std::to_string(slot + 1) + "=" + cases[slot].model + "\n";
    }
    text += "[DISP X]\nDISP1=-2147483648\n[DISP Y]\nDISP1=2147483647\n[DISP MODE]\nDISP1=0\n";
    WriteText(SettingsPath(rig), text);
    Station& s = *rig.station;
    s.LoadSettings();
    for (int slot = 0; slot < kSlotCount; ++slot) {
        EXPECT_EQ(s.settings().slot[slot].port, cases[slot].portRead)
            << "COM No " << cases[slot].port;
        EXPECT_EQ(s.settings().slot[slot].model, cases[slot].modelRead)
            << "MODEL No " << cases[slot].model;
    }
    EXPECT_EQ(s.settings().slot[0].x, INT32_MIN);
    EXPECT_EQ(s.settings().slot[0].y, INT32_MAX);

    rig.host.said.clear();
    ASSERT_TRUE(s.ClaimSlot());
    ASSERT_EQ(s.Slot(), 0);
    const std::string prefix = "tallyport: the settings file " + SettingsPath(rig) + ": ";
    EXPECT_EQ(rig.host.said, prefix + "[COM No] DISP1=65537 is not 1 to 99; 1 is used instead\n" +
                                 prefix + "[MODEL No] DISP1=99 is not 0 to 9; 0 is used instead\n");

    s.WriteOwnSetting(SettingKey::kPort, s.settings().slot[0].port);
    s.WriteOwnSetting(SettingKey::kModel, s.settings().slot[0].model);
    s.WriteOwnSetting(SettingKey::kPlaceX, s.settings().slot[0].x);
    s.WriteOwnSetting(SettingKey::kPlaceY, s.settings().slot[0].y);
    const std::string after = ReadFileBytes(SettingsPath(rig));
    EXPECT_EQ(platform::FindProfileValue(after, "COM No", "DISP1"), "1");
    EXPECT_EQ(platform::FindProfileValue(after, "MODEL No", "DISP1"), "0");
    EXPECT_EQ(platform::FindProfileValue(after, "DISP X", "DISP1"), "-2147483648");
    EXPECT_EQ(platform::FindProfileValue(after, "DISP Y", "DISP1"), "2147483647");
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

        rig.station->WriteOwnSetting(SettingKey::kPort, 7);
        struct stat st {};
        ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
        EXPECT_EQ(ReadFileBytes(target),
                  targetExists ? "[COM No]\nDISP2=4\nDISP1=7\n" : "[COM No]\nDISP1=7\n");
        EXPECT_EQ(testing::ListFiles(rig.dir / "config"), std::vector<std::string>{"KORVAL.ini"});
    }
}

// Another account to act as: the test user when there is one, else nobody.
struct Account {
    uid_t uid;
    gid_t gid;
};
Account OtherAccount() {
    if (const passwd* pw = ::getpwnam("tpuser")) return {pw->pw_uid, pw->pw_gid};
    return {65534, 65534};
}

// Runs `job` in a child process as `account` (as root), or as this user;
// true when it exited with 0.
bool RunAs(std::optional<Account> account, const std::function<bool()>& job) {
    // The job runs in a copy of this process, so what it changes in captured variables is lost.
    // Only its effects on files and its exit status reach the caller.
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The supplementary groups are dropped too, or root's would still grant access.
        if (account && (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 ||
                        ::setuid(account->uid) != 0)) {
            // A failed switch also ends with a non-zero status, so RunAs returns false for it just
            // as it does for a job that failed.
            _exit(2);
        }
        _exit(job() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only root can become another account. For anyone else the empty result tells RunAs to run the
// job as the current user.
std::optional<Account> OtherIfRoot() {
    return geteuid() == 0 ? std::optional<Account>(OtherAccount()) : std::nullopt;
}

// A link that another user can swap (or has planted) leads nowhere: the
// station writes nothing through it, says why, and the file it leads to is
// left as it was. As root the links are planted by another account.
TEST(Settings, NothingIsWrittenThroughALinkAnotherUserCouldHaveSwapped) {
    struct Case {
        const char* what;
        const char* shared;  // a folder with a link or file of the chain, and its mode
        mode_t mode;
        bool settingsInShared;  // the settings folder itself is the shared one
        bool byOther;           // as root, another account plants the link
    };
    const Case cases[] = {
        {"a link planted in a world-writable settings folder", "config", 01777, true, true},
        {"our link to a shared folder whose file was swapped for a link", "shared", 0777, false,
         true},
        {"a link into a group-writable folder", "shared", 0775, false, false},
    };
    for (const Case& c : cases) {
        StationRig rig(0);
        ::chmod(rig.dir.path().c_str(), 0711);
        const std::string victim = rig.dir / "private/.bashrc";
        WriteText(victim, "mine\n");
        const std::string shared = rig.dir / c.shared;
        ::mkdir(shared.c_str(), 0700);
        ::chmod(shared.c_str(), c.mode);
        ::mkdir((rig.dir / "config").c_str(), 0700);
        const std::string ini = SettingsPath(rig);
        const std::string swapped = c.settingsInShared ? ini : shared + "/KORVAL.ini";
        if (!c.settingsInShared) {
            ASSERT_EQ(::symlink(swapped.c_str(), ini.c_str()), 0);
        }
        const auto planter = c.byOther ? OtherIfRoot() : std::nullopt;
        ASSERT_TRUE(RunAs(planter, [&] { return ::symlink(victim.c_str(), swapped.c_str()) == 0; }))
            << c.what;

        rig.host.said.clear();
        rig.station->WriteOwnSetting(SettingKey::kPort, 7);
        EXPECT_EQ(rig.host.said,
                  "tallyport: cannot write the settings file " + ini +
                      ": link: the link leads to a file of another user or into a folder other "
                      "users can write; not followed\n")
            << c.what;
        EXPECT_EQ(ReadFileBytes(victim), "mine\n") << c.what;
        EXPECT_EQ(testing::ListFiles(rig.dir / "private"), std::vector<std::string>{".bashrc"})
            << c.what;
    }
    if (geteuid() != 0) return;
    // A target of another user's, in a folder of ours.
    StationRig rig(0);
    const std::string target = rig.dir / "shared/KORVAL.ini";
    WriteText(target, "[COM No]\nDISP2=4\n");
    ASSERT_EQ(::chown(target.c_str(), OtherAccount().uid, OtherAccount().gid), 0);
    ::mkdir((rig.dir / "config").c_str(), 0700);
    ASSERT_EQ(::symlink(target.c_str(), SettingsPath(rig).c_str()), 0);
    rig.host.said.clear();
    rig.station->WriteOwnSetting(SettingKey::kPort, 7);
    EXPECT_NE(rig.host.said.find("not followed"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(target), "[COM No]\nDISP2=4\n");
}

// The first writer's lock does not shut out another user who may write the
// file: root saves first, then the other account.
TEST(Settings, EveryUserWhoMayWriteTheFileCanTakeItsLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
    StationRig rig(0);
    ::chmod(rig.dir.path().c_str(), 0711);
    const std::string folder = rig.dir / "config";
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);
    rig.station->WriteOwnSetting(SettingKey::kPort, 3);
    ASSERT_EQ(::chmod(SettingsPath(rig).c_str(), 0666), 0);
    EXPECT_TRUE(RunAs(OtherAccount(), [&] {
        const platform::Failure status =
            platform::WriteProfileString(SettingsPath(rig), "COM No", "DISP2", "4");
        if (!status.ok()) std::fprintf(stderr, "%s\n", status.Reason().c_str());
        return status.ok();
    }));
    EXPECT_EQ(ReadFileBytes(SettingsPath(rig)), "[COM No]\nDISP1=3\nDISP2=4\n");
}

// A user who may only read the settings file cannot take its lock: held,
// it would stop every save, and the close with it, for as long as they
// liked.
TEST(Settings, AUserWhoMayOnlyReadTheFileCannotHoldItsLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
    StationRig rig(0);
    ::chmod(rig.dir.path().c_str(), 0711);
    const std::string folder = rig.dir / "config";
    ::mkdir(folder.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    rig.station->WriteOwnSetting(SettingKey::kPort, 3);
    struct stat st {};
    ASSERT_EQ(::stat(SettingsPath(rig).c_str(), &st), 0);
    ASSERT_NE(st.st_mode & S_IROTH, 0u) << "the file is not readable by others";
    const std::string lock = SettingsPath(rig) + ".lock";
    EXPECT_FALSE(RunAs(OtherAccount(), [&] {
        const int fd = ::open(lock.c_str(), O_RDONLY);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }));
}

// In a folder that other users may write, the settings file may become a
// link while a writer waits for the lock (held meanwhile by whoever swaps
// it). The writer must not then read the file the link leads to into a new
// settings file there for all to read.
TEST(Settings, AFileSwappedForALinkWhileTheLockIsHeldIsNotReadThrough) {
    StationRig rig(0);
    const std::string folder = rig.dir / "config";
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);
    const std::string secret = rig.dir / "private/notes";
    WriteText(secret, "not for others\n");
    ::chmod((rig.dir / "private").c_str(), 0700);
    rig.station->WriteOwnSetting(SettingKey::kPort, 3);
    const std::string ini = SettingsPath(rig);

    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t swapper = fork();
    if (swapper == 0) {
        const int lock = ::open((ini + ".lock").c_str(), O_RDWR);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) _exit(1);
        [[maybe_unused]] ssize_t n = ::write(held[1], "y", 1);
        // Once the writer waits for the lock, its look at the file is done.
        struct stat lockSt {};
        ::fstat(lock, &lockSt);
        const std::string inode = ":" + std::to_string(lockSt.st_ino) + " ";
        const bool waits = testing::WaitFor(
            [&] {
                std::istringstream locks(ReadFileBytes("/proc/locks"));
                for (std::string line; std::getline(locks, line);) {
                    if (line.find("->") != std::string::npos &&
                        line.find(inode) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(10));
        const std::string staged = ini + ".staged";
        if (!waits || ::symlink(secret.c_str(), staged.c_str()) != 0 ||
            ::rename(staged.c_str(), ini.c_str()) != 0) {
            _exit(2);
        }
        _exit(0);
    }
    char said = 'n';
    ASSERT_EQ(::read(held[0], &said, 1), 1);
    rig.station->WriteOwnSetting(SettingKey::kPort, 7);
    int status = 0;
    waitpid(swapper, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct stat st {};
    ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file: " << ReadFileBytes(ini);
    EXPECT_EQ(ReadFileBytes(secret), "not for others\n");
}

// A writer killed while it writes (here by the file size limit's signal)
// leaves its temporary file; the next writer removes it, and nothing else.
TEST(Settings, TheNextWriterRemovesTheTemporaryOfAKilledOne) {
    StationRig rig(0);
    WriteText(SettingsPath(rig), "[COM No]\nDISP1=3\n; long enough to pass the limit below\n");
    WriteText(rig.dir / "config/KORVAL.ini.backup", "a copy of the user's\n");
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::signal(SIGXFSZ, SIG_DFL);
        rig.station->WriteOwnSetting(SettingKey::kPort, 5);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed mid-write";
    ASSERT_EQ(testing::ListFiles(rig.dir / "config").size(), 4u) << "no temporary was left";

    rig.station->WriteOwnSetting(SettingKey::kPort, 6);
    EXPECT_EQ(testing::ListFiles(rig.dir / "config"),
              (std::vector<std::string>{"KORVAL.ini", "KORVAL.ini.backup", "KORVAL.ini.lock"}));
    EXPECT_EQ(platform::FindProfileValue(ReadFileBytes(SettingsPath(rig)), "COM No", "DISP1"), "6");
}

// A file past 1 MiB is no settings file: it is not read into memory (a
// sparse one may claim any size), the station starts on the defaults, and
// the file is not rewritten.
TEST(Settings, AFileLargerThanSettingsCanBeIsLeftAloneOnTheDefaults) {
    const std::string tail = "\n[COM No]\nDISP1=5\n";
    struct Case {
        const char* what;
        off_t size;
        bool reads;
    };
    const Case cases[] = {
        {"1 MiB", static_cast<off_t>(platform::kMaxProfileBytes), true},
        {"a byte more", static_cast<off_t>(platform::kMaxProfileBytes) + 1, false},
        {"100 GB, sparse", off_t{100} << 30, false},
    };
    for (const Case& c : cases) {
        StationRig rig(0);
        const std::string ini = SettingsPath(rig);
        WriteText(ini, "");
        {
            const int fd = ::open(ini.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            if (::ftruncate(fd, c.size - static_cast<off_t>(tail.size())) != 0 ||
                ::pwrite(fd, tail.data(), tail.size(), c.size - static_cast<off_t>(tail.size())) !=
                    static_cast<ssize_t>(tail.size())) {
                ::close(fd);
                std::printf("%s: this file system does not take such a file\n", c.what);
                continue;
            }
            ::close(fd);
        }
        rig.host.said.clear();
        rig.station->LoadSettings();
        rig.station->WriteOwnSetting(SettingKey::kModel, 2);
        const std::string said = rig.host.said;
        EXPECT_EQ(rig.station->settings().slot[0].port, c.reads ? 5 : 1) << c.what;
        struct stat st {};
        ::stat(ini.c_str(), &st);
        if (c.reads) {
            EXPECT_EQ(said, "") << c.what;
            continue;
        }
        const std::string why = ini + ": read: larger than 1 MiB, too large for a settings file\n";
        EXPECT_EQ(said, "tallyport: cannot read the settings file " + why +
                            "tallyport: cannot write the settings file " + why)
            << c.what;
        EXPECT_EQ(st.st_size, c.size) << c.what;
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

        rig.host.said.clear();
        rig.station->LoadSettings();
        const std::string read = rig.host.said;
        EXPECT_EQ(read, c.readReason ? "tallyport: cannot read the settings file " + ini + ": " +
                                           c.readReason + "\n"
                                     : "")
            << c.what;
        EXPECT_EQ(rig.station->settings().slot[0].port, 1) << c.what;

        rig.host.said.clear();
        rig.station->WriteOwnSetting(SettingKey::kPort, 3);
        rig.station->WriteOwnSetting(SettingKey::kModel, 2);
        EXPECT_EQ(rig.host.said,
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
    // -2 means that nothing has been reported yet, while -1 is a claim that was refused.
    int slot = -2;
    std::vector<std::string> messages;  // the first message and its detail, if any
};

Claimant StartClaimant(const std::string& slotDir, const std::function<void()>& setup = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    Claimant c;
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        testing::RecordingHost host;
        testing::FakeClock clock;
        Journal journal(host, clock, "/nonexistent", "/nonexistent");
        Station station(host, clock, StationPaths{"/nonexistent", "/nonexistent", slotDir},
                        journal);
        if (setup) setup();
        const int slot = station.ClaimSlot() ? station.Slot() : -1;
        std::string report = std::to_string(slot);
        if (!host.messages.empty()) report += "\n" + host.messages[0] + "\n" + host.details[0];
        if (slot < 0) report += "\n" + std::to_string(station.ExitStatus());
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
    std::istringstream report(std::string(buf, n > 0 ? n : 0));
    std::string line;
    std::getline(report, line);
    c.slot = std::stoi(line);
    while (std::getline(report, line)) c.messages.push_back(line);
    return c;
}

// SIGKILL gives the station no chance to clean up, so the slot is freed by the kernel alone. The
// wait makes sure the process is gone before the next claim is tried.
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
    // Two stations with the same slot would fall together in the set, and the comparison with nine
    // numbers would fail.
    for (const Claimant& c : running) slots.insert(c.slot);
    EXPECT_EQ(slots, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Being refused because all slots are taken is an ordinary ending: the message has an empty
    // detail and the exit status is 0.
    Claimant tenth = StartClaimant(slotDir);
    EXPECT_EQ(tenth.slot, -1);
    EXPECT_EQ(tenth.messages,
              (std::vector<std::string>{"これ以上プログラムは開けません", "", "0"}));
    int status = 0;
    waitpid(tenth.pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Killed holders free their slots; the next claimant takes the lowest.
    Stop(running[5]);
    // Slot 5 was freed before slot 2, so getting 2 shows that the lowest number is taken and not
    // the one that has been free longest.
    Stop(running[2]);
    Claimant next = StartClaimant(slotDir);
    EXPECT_EQ(next.slot, 2);
    running.push_back(next);
    for (Claimant& c : running) {
        // The two stopped earlier are left out, because their process ids have been waited for and
        // may by now belong to some other process.
        if (c.pid != running[5].pid && c.pid != running[2].pid) Stop(c);
    }

    struct stat st {};
    // The test made only the parent folder, so the mode 0700 checked here is the one the stations
    // gave the slot folder.
    ASSERT_EQ(::stat(slotDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What is not a taken slot is told as what it is, with its reason, to the
// operator (a box in the window) and on stderr: no all-slots-taken message,
// and the program is to end with status 1.
TEST(Slots, AnUnusableFolderOrNoDescriptorLeftIsToldWithItsReason) {
    testing::TempDir dir;
    ::mkdir((dir / "real").c_str(), 0700);
    ::symlink((dir / "real").c_str(), (dir / "link").c_str());
    ::mkdir((dir / "others").c_str(), 0700);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "others").c_str(), OtherAccount().uid, OtherAccount().gid), 0);
    }
    const auto noDescriptorLeft = [] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_NOFILE, &none);
    };
    struct Case {
        std::string folder;
        std::string reason;
        std::function<void()> setup;
    };
    std::vector<Case> cases = {{dir / "link", dir / "link: is a link", {}}};
    if (!testing::kSanitized) {
        cases.push_back(
            {dir / "own", dir / "own/korvalmx0: Too many open files", noDescriptorLeft});
    }
    if (root) cases.push_back({dir / "others", dir / "others: belongs to another user", {}});
    for (const Case& c : cases) {
        Claimant claimant = StartClaimant(c.folder, c.setup);
        EXPECT_EQ(claimant.slot, -1) << c.reason;
        EXPECT_EQ(claimant.messages,
                  (std::vector<std::string>{"インスタンススロットが使えません", c.reason, "1"}));
        waitpid(claimant.pid, nullptr, 0);
    }
    EXPECT_TRUE(testing::ListFiles(dir / "real").empty());
}

// The order of choice is XDG_RUNTIME_DIR, then XDG_STATE_HOME, then .local/state under HOME. The
// nested scopes change one variable at a time and put it back at their end.
TEST(Slots, WithoutARuntimeFolderTheMarkersStayInTheHome) {
    testing::TempDir home;
    testing::ScopedEnv homeEnv("HOME", home.path());
    {
        testing::ScopedEnv noRuntime("XDG_RUNTIME_DIR");
        {
            // A value that is not an absolute path counts as unset, so the home folder is used.
            testing::ScopedEnv noState("XDG_STATE_HOME", "relative/is/ignored");
            EXPECT_EQ(platform::SlotDir(), home / ".local/state/tallyport");
        }
        testing::ScopedEnv state("XDG_STATE_HOME", home / "state");
        EXPECT_EQ(platform::SlotDir(), home / "state/tallyport");
    }
    testing::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", home / "run");
    // The run folder does not exist yet at this point, and its path is returned all the same.
    EXPECT_EQ(platform::SlotDir(), home / "run/tallyport");
    // Another user's runtime folder, kept through su, is not used.
    testing::ScopedEnv noState("XDG_STATE_HOME");
    ::mkdir((home / "run").c_str(), 0700);
    // Both branches put something owned by another user under the same name: root gives the folder
    // away, anyone else puts a link to the root folder in its place.
    if (geteuid() == 0) {
        ASSERT_EQ(::chown((home / "run").c_str(), OtherAccount().uid, OtherAccount().gid), 0);
    } else {
        ::rmdir((home / "run").c_str());
        ::symlink("/", (home / "run").c_str());  // root's
    }
    // XDG_RUNTIME_DIR is still set here, so only the owner of what it names can have led to the
    // fallback.
    EXPECT_EQ(platform::SlotDir(), home / ".local/state/tallyport");
}

}  // namespace
}  // namespace tallyport

namespace tallyport {
namespace {

using testing::StationRig;
using testing::WriteText;

// One slot each, written as an operator would; a file without the sections
// (every file before them) reads as no command and no interval.
TEST(Settings, PollCommandsTakeCEscapesAndIntervalsTheirRange) {
    const struct {
        const char* command;
        const char* ms;
        std::string commandRead;
        std::int32_t msRead;
        std::string told;  // after "[section] DISPn="
    } cases[] = {
        {"SI\\r\\n", "100", "SI\r\n", 100, ""},
        {"\\x1bP\\n", "50", "\x1bP\n", 50, ""},
        {"Q\\101\\t\\\\", "86400000", "QA\t\\", 86400000, ""},
        {"", "0", "", 0, ""},
        {"SI\\r\\nSI\\r\\n", "1000", "", 1000,
         "[POLL COMMAND] DISP5=SI\\r\\nSI\\r\\n: more than one line; none is used"},
        {"S\\q", "", "", 0, "[POLL COMMAND] DISP6=S\\q: a \\ that starts no escape; none is used"},
        {"SI", "49", "SI", 0, "[POLL MS] DISP7=49 is not 50 to 86400000; 0 is used instead"},
        {"SI", "-5", "SI", 0, "[POLL MS] DISP8=-5 is not 50 to 86400000; 0 is used instead"},
        {nullptr, nullptr, "", 0, ""},
    };
    std::string commands = "[POLL COMMAND]\n", intervals = "[POLL MS]\n";
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const std::string key = "DISP" + std::to_string(slot + 1) + "=";
        if (cases[slot].command != nullptr) commands += key + cases[slot].command + "\n";
        if (cases[slot].ms != nullptr) intervals += key + cases[slot].ms + "\n";
    }
    for (int slot = 0; slot < kSlotCount; ++slot) {
        StationRig one(0);
        WriteText(one.dir / "config/KORVAL.ini", "[COM No]\nDISP1=3\n" + commands + intervals);
        Station& s = *one.station;
        s.LoadSettings();
        EXPECT_EQ(s.settings().slot[slot].pollCommand, cases[slot].commandRead) << slot + 1;
        EXPECT_EQ(s.settings().slot[slot].pollMs, cases[slot].msRead) << slot + 1;
        EXPECT_EQ(s.settings().slot[0].port, 3);
        one.host.said.clear();
        ASSERT_TRUE(s.ClaimSlot(slot));
        const std::string prefix =
            "tallyport: the settings file " + (one.dir / "config/KORVAL.ini") + ": ";
        EXPECT_EQ(one.host.said, cases[slot].told.empty() ? "" : prefix + cases[slot].told + "\n")
            << slot + 1;
    }
}

// A refused value is told as the file writes it, not as it was read; one
// too long to show is cut (between characters) and its length given.
TEST(Settings, RefusedValuesAreToldAsWrittenAndCutWhenLong) {
    const auto Repeat = [](const std::string& text, int n) {
        std::string all;
        for (int i = 0; i < n; ++i) all += text;
        return all;
    };
    const struct {
        std::string section;
        std::string value;
        std::string told;  // after "[section] DISP1="
    } cases[] = {
        {"POLL MS", "99999999999999999999",
         "99999999999999999999 is not 50 to 86400000; 0 is used instead"},
        {"POLL MS", "-99999999999 ms", "-99999999999 ms is not 50 to 86400000; 0 is used instead"},
        {"COM No", "100000000000", "100000000000 is not 1 to 99; 1 is used instead"},
        {"POLL MS", std::string(100000, '9'),
         std::string(64, '9') + "... (100000 bytes) is not 50 to 86400000; 0 is used instead"},
        {"POLL COMMAND", std::string(200 * 1024, 'S'),
         std::string(64, 'S') + "... (204800 bytes): longer than 256 bytes; none is used"},
        // "あ" is three bytes: the cut at 64 leaves 21 of them whole.
        {"POLL COMMAND", "S" + Repeat("\xe3\x81\x82", 30000),
         "S" + Repeat("\xe3\x81\x82", 21) +
             "... (90001 bytes): longer than 256 bytes; none is used"},
    };
    for (const auto& c : cases) {
        StationRig one(0);
        WriteText(one.dir / "config/KORVAL.ini", "[" + c.section + "]\nDISP1=" + c.value + "\n");
        Station& s = *one.station;
        s.LoadSettings();
        one.host.said.clear();
        ASSERT_TRUE(s.ClaimSlot(0));
        EXPECT_EQ(one.host.said, "tallyport: the settings file " + (one.dir / "config/KORVAL.ini") +
                                     ": [" + c.section + "] DISP1=" + c.told + "\n")
            << c.section << " " << c.value.substr(0, 20);
    }
}

}  // namespace
}  // namespace tallyport
