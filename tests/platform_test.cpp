// The POSIX and Linux adapters below everything else: the settings file's
// text, the ports' paths, the watch on the ports folder, the system clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/device_watch.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/system_clock.h"
#include "platform/tree_files.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs.h"

namespace tallyport {
namespace {

using namespace std::chrono_literals;
using testing::FileExists;
using testing::PtyPort;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitFor;

// Each row goes through FindProfileValue and then ParseProfileInt with -1 as the default. Section
// and key match whatever their case, but the space in "COM No" counts, so "COMNo" is another
// section. Digits are read up to the first other character: "  42abc" gives 42 and "abc" gives 0,
// while an empty value gives the default. 99999999999 stops at 2147483647. DISP9 under the second
// "[com no]" is not found, as the first section of that name is the one searched.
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
        // A missing key and an empty value both come out as -1 here, so the DISP5 and DISP9 rows
        // look alike though they get there by different ways.
        EXPECT_EQ(value ? platform::ParseProfileInt(*value, -1) : -1, c.value)
            << c.section << "/" << c.key;
    }
    // The expected "4" also shows that the CR of a CRLF line is no part of the value.
    EXPECT_EQ(platform::FindProfileValue("\xEF\xBB\xBF[COM No]\r\nDISP1=4\r\n", "COM No", "DISP1"),
              "4")
        << "a byte-order mark hid the first section";
    // Starts non-empty to prove that the read clears the string: a file that does not exist is a
    // success with empty text, not a failure.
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
    // A new key goes after the section's last entry and before the blank line that follows it. A
    // key already there has its whole line replaced, so "DISP1 = 3" becomes "disp1=-12" in the
    // caller's spelling, with the file's CRLF kept. A last line without a newline gets one before
    // anything is added.
    const Case cases[] = {
        {"", "COM No", "DISP1", "3", "[COM No]\nDISP1=3\n"},
        {"; mine\n[COM No]\nDISP1=3\n\n[Other]\nx = y\n", "com no", "DISP2", "4",
         "; mine\n[COM No]\nDISP1=3\nDISP2=4\n\n[Other]\nx = y\n"},
        {"[COM No]\r\nDISP1 = 3\r\n[X]\r\n", "COM No", "disp1", "-12",
         "[COM No]\r\ndisp1=-12\r\n[X]\r\n"},
        {"[A]\nk=1", "B", "k", "2", "[A]\nk=1\n[B]\nk=2\n"},
        {"[A]\nk=1", "A", "j", "2", "[A]\nk=1\nj=2\n"},
        {"\xEF\xBB\xBF[COM No]\nDISP1=3\n", "COM No", "DISP2", "4",
         "\xEF\xBB\xBF[COM No]\nDISP1=3\nDISP2=4\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::SetProfileValue(c.before, c.section, c.key, c.value), c.after)
            << "before: " << c.before;
    }
}

TEST(SerialPaths, PortNumbersMapToLinksElseTtyS) {
    TempDir home;
    // Keeps the links in the user's own configuration out of the test.
    ScopedEnv config("XDG_CONFIG_HOME", home / "config");
    EXPECT_EQ(platform::PortDevicePath(1), "/dev/ttyS0");
    EXPECT_EQ(platform::PortDevicePath(12), "/dev/ttyS11");
    EXPECT_EQ(platform::PortDevicePath(0), "");
    // The port that gave /dev/ttyS11 a moment ago now gives its link: a link is looked for first,
    // and port n falls back to ttyS(n-1).
    PtyPort pty(home / "config", 12);
    EXPECT_EQ(platform::PortDevicePath(12), home / "config/tallyport/ports/COM12");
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
    // Lets the watch find the folder now that it exists; what it reports is dropped, so that the
    // calls below answer for the links alone.
    watch.TakeEvents();
    // Even with the folder watched, the watch asks for polling where udev is not running.
    const bool udev = ::access("/run/udev/control", F_OK) == 0;
    EXPECT_EQ(watch.NeedsPolling(), !udev);
    ASSERT_FALSE(watch.Descriptors().empty());

    // Waits until a descriptor is readable or the time is up. The answer comes from TakeEvents,
    // not from poll, since a change to another port's link may wake it too.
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
    // Renaming over COM3 swaps the link in one step, so there is no removal for the watch to see.
    std::filesystem::rename(folder + "/next", folder + "/COM3");
    EXPECT_TRUE(said());
    std::filesystem::remove(folder + "/COM3");
    EXPECT_TRUE(said());
    // Each change was reported once and used up. The wait is short because it runs to its end when
    // all is well.
    EXPECT_FALSE(said(100));
}

// Hours east of UTC the clock shows now, 0 to 23.
int HoursEast(const platform::SystemClock& clock) {
    const LocalTime local = clock.Now();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // The remainder of a negative number is negative in C++, hence the second step: 2 local and 17
    // UTC give -15, then 9.
    return ((local.hour - utc.tm_hour) % 24 + 24) % 24;
}

// The user changes the system's time zone (the desktop re-points
// /etc/localtime): a running station's records take the new zone's time.
// The change is made in a mount namespace of a child's own, so nothing else
// on the machine sees it.
TEST(SystemClock, TakesTheSystemsNewTimeZone) {
    // Zone names under Etc have their sign reversed: GMT-9 is nine hours ahead of UTC, and GMT+3
    // is three behind.
    const std::string east9 = "/usr/share/zoneinfo/Etc/GMT-9";
    const std::string west3 = "/usr/share/zoneinfo/Etc/GMT+3";
    if (!FileExists(east9) || !FileExists(west3)) GTEST_SKIP() << "no time zone data here";
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char why[256] = "";
        ::unsetenv("TZ");  // the system's zone, as a desktop session has it
        if (!testing::EnterOwnMountNamespace(::getuid(), ::getgid(), why) ||
            ::mount(east9.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
            // An empty text means that the namespace was entered and the mount failed, so errno is
            // still the mount's.
            if (why[0] == '\0')
                std::snprintf(why, sizeof why, "bind mount: %s", std::strerror(errno));
            [[maybe_unused]] const ssize_t n = ::write(report[1], why, std::strlen(why));
            ::_exit(77);
        }
        // One clock object lives through both zones; a new one after the second mount would not
        // show that a running clock notices the change.
        const platform::SystemClock clock;
        const bool before = WaitFor([&] { return HoursEast(clock) == 9; }, 5s);
        ::mount(west3.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr);
        // Three hours behind UTC shows as 21, since HoursEast counts from 0 to 23.
        const bool after = WaitFor([&] { return HoursEast(clock) == 21; }, 5s);
        std::snprintf(why, sizeof why, "UTC+9 %s, then UTC-3 %s", before ? "shown" : "not shown",
                      after ? "shown" : "not shown");
        [[maybe_unused]] const ssize_t n = ::write(report[1], why, std::strlen(why));
        ::_exit(before && after ? 0 : 1);
    }
    ::close(report[1]);
    std::string said;
    char buf[256];
    // The end of the pipe comes once the child has exited, and only because the parent has closed
    // its own writing end. Reading comes before waitpid, so the child cannot be stuck on a full
    // pipe.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
        if (n > 0) said.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with 77 when it could not set up its own zone, which skips the test; 1 means
    // the clock showed a wrong hour.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no time zone of our own: " << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

// A write the disk cuts short leaves the file as it was, and is whole once
// there is room; links and FIFOs in the tree are refused, never followed.
TEST(TreeFiles, AWriteIsWholeOrNotThereAndGoesThroughNoLink) {
    testing::SmallTmpfs disk(std::size_t{64} << 10);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of the test's own here: " << disk.error();
    const platform::TreeFiles tree(disk.path() + "/tree");
    ASSERT_TRUE(tree.WriteAt("h/a/f.csv", 0, "first\n").ok());
    const std::string filler = disk.FillUp();
    const std::string big(std::size_t{16} << 10, 'x');
    // Offset 6 is the length of "first\n", so this write appends. The size must still be 6
    // afterwards, which lets the same write be repeated at the same offset once the filler is
    // gone.
    const platform::Failure full = tree.WriteAt("h/a/f.csv", 6, big);
    EXPECT_TRUE(platform::IsOutOfRoom(full)) << full.Text();
    EXPECT_EQ(tree.SizeOf("h/a/f.csv"), std::optional<std::uint64_t>(6));
    std::filesystem::remove(filler);
    ASSERT_TRUE(tree.WriteAt("h/a/f.csv", 6, big).ok());
    EXPECT_EQ(testing::ReadFileBytes(disk.path() + "/tree/h/a/f.csv"), "first\n" + big);

    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), disk.path() + "/tree/h/link");
    // Nobody reads this FIFO, so a plain blocking open for writing would hang the test instead of
    // failing.
    ASSERT_EQ(::mkfifo((disk.path() + "/tree/h/a/fifo").c_str(), 0600), 0);
    // The second path also needs a new folder beyond the link, which must not be made either.
    const std::vector<std::pair<std::string, int>> refused = {
        {"h/link/f.csv", platform::kLinkRefused},
        {"h/link/new/f.csv", platform::kLinkRefused},
        {"h/a/fifo", platform::kNotRegularFile},
    };
    for (const auto& [rel, code] : refused) {
        EXPECT_EQ(tree.WriteAt(rel, 0, "x").code, code) << rel;
    }
    // An error code alone would not show that nothing was created on the far side of the link
    // before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace tallyport
