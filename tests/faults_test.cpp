// The files and folders around the station turning hostile: FIFOs, links
// and folders under a file's name, a day folder moved away, a full disk.
// None of them may wedge, spin, block, tear a record or write outside the
// data tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/held_records.h"
#include "journal/journal.h"
#include "platform/paths.h"
#include "serial/serial.h"
#include "tests/support/pump_rig.h"
#include "tests/support/quiet_host.h"
#include "tests/support/tmpfs.h"

namespace tallyport {
namespace {

using namespace std::chrono_literals;
using testing::FileExists;
using testing::ListFiles;
using testing::PumpRig;
using testing::ReadFileBytes;
using testing::SmallTmpfs;
using testing::StationRig;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteText;

// Damages the file system around a station and checks what reaches the files, what is reported and
// what waits in memory. Most tests run the station in this process: a rig feeds it records, and
// its host collects errors, log text and messages. The full-disk tests fill a small tmpfs, then
// delete the filler and let a retry or the next record write out what was held. The last test
// forks a station that runs its own loop on a pty, and follows it through its log file.
const LocalTime kApril7{2031, 4, 7, 13, 5, 9};
// The part of the report after "<path>: ", compared word for word.
const std::string kLinkRefused = "open: a link stands under this name; links are not followed here";

// Every file below `root` is a sequence of whole lines, each one of
// `records`: nothing torn, nothing glued.
void ExpectWholeRecords(const std::string& root, const std::set<std::string>& records) {
    for (const std::string& file : ListFiles(root)) {
        std::istringstream in(ReadFileBytes(root + "/" + file));
        std::string line;
        while (std::getline(in, line)) {
            // getline reaches the end of the input before it returns a line only when that line
            // has no newline, so eof here marks a torn last line.
            EXPECT_FALSE(in.eof()) << file << " ends in a torn line \"" << line << "\"";
            // getline drops "\n" but leaves "\r", so adding "\n" restores the record as the set
            // holds it. Two records glued together, such as "2.53.5\r\n", match no entry.
            EXPECT_EQ(records.count(line + "\n"), 1u) << file << " holds \"" << line << "\"";
        }
    }
}

// The two rounds guard against different failures. Without a reader, a plain open for writing
// would block; with one, the open would succeed and the record would vanish into the pipe.
TEST(SpecialFiles, AFifoInTheDayFilesPlaceIsRefusedAtOnce) {
    for (const bool withReader : {false, true}) {
        StationRig rig(0);
        rig.clock.now = kApril7;
        const std::string folder = rig.root() + "/TRV-410/2031/COM_3";
        std::filesystem::create_directories(folder);
        const std::string day = folder + "/20310407.csv";
        ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
        // O_NONBLOCK lets the reading end open at once although there is no writer yet; without it
        // this call would hang the test.
        const int reader = withReader ? ::open(day.c_str(), O_RDONLY | O_NONBLOCK) : -1;

        EXPECT_EQ(rig.File("1"), RecordResult::kFailed);
        EXPECT_EQ(rig.host.fileErrors,
                  std::vector<std::string>{day + ": open: not a regular file"});
        if (withReader) {
            char byte;
            // An empty FIFO gives 0 with no writer and -1 while one has it open. Either is fine; 1
            // would mean that a byte got through.
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the record went into the FIFO";
            ::close(reader);
        }
        ::unlink(day.c_str());
        // Once the FIFO is gone the same name works again. The file then holds "2" alone: a record
        // refused for this reason is not kept for later, unlike one that meets a full disk.
        EXPECT_EQ(rig.File("2"), RecordResult::kShown);
        EXPECT_EQ(ReadFileBytes(day), "2\r\n");
    }
}

// Each case files its first lines, puts a link to a file outside the tree in place of the target,
// and writes once more. The outside file must keep its text, and exactly one error must name the
// link.
TEST(Links, ALinkUnderAFilesNameIsNeverFollowed) {
    struct Case {
        const char* what;
        int model;
        std::vector<const char*> before;  // filed before the link is planted
        const char* name;                 // below the port folder
        // Writes through the name; true when the station said it stored it.
        std::function<bool(StationRig&)> write;
    };
    const Case cases[] = {
        {"day file",
         0,
         {"1"},
         "20240305.csv",
         [](StationRig& r) { return r.File("2") == RecordResult::kShown; }},
        {"capture named by a w header",
         9,
         {"w_name"},
         "20240305/w_name",
         [](StationRig& r) { return r.File("2") == RecordResult::kShown; }},
        {"next file of a running capture",
         9,
         {"2_data", "1"},
         "20240305/2)next",
         [](StationRig& r) {
             // Feed's outcome shows in the host's error list, so the write counts as stored when
             // the list has not grown.
             const std::size_t faults = r.host.fileErrors.size();
             r.station->Feed("2)next\r\n");
             return r.host.fileErrors.size() == faults;
         }},
    };
    for (const Case& c : cases) {
        StationRig rig(c.model);
        for (const char* line : c.before) rig.File(line);
        const std::string outside = rig.dir / "outside.txt";
        WriteText(outside, "precious");
        const std::string model = c.model == 0 ? "TRV-410" : "VK-6840";
        // Any file already there is removed to make way for the link. In the "2)next" case no such
        // file has been started, so there may be nothing to remove, and just the symlink call is
        // asserted.
        const std::string name = rig.root() + "/" + model + "/2024/COM_3/" + c.name;
        ::unlink(name.c_str());
        ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0) << c.what;

        EXPECT_FALSE(c.write(rig)) << c.what;
        EXPECT_EQ(ReadFileBytes(outside), "precious") << c.what;
        EXPECT_EQ(rig.host.fileErrors, std::vector<std::string>{name + ": " + kLinkRefused})
            << c.what;
    }

    // The data root itself may be a link: data moved to another disk.
    TempDir dir;
    ::mkdir((dir / "disk").c_str(), 0700);
    ASSERT_EQ(::symlink((dir / "disk").c_str(), (dir / "Velmora").c_str()), 0);
    StationRig moved(0, 3, dir / "Velmora");
    EXPECT_EQ(moved.File("1"), RecordResult::kShown);
    // Read through the real folder rather than the link, which shows that the data did arrive on
    // the "other disk".
    EXPECT_EQ(ReadFileBytes(dir / "disk/TRV-410/2024/COM_3/20240305.csv"), "1\r\n");
}

// A capture that loses its file must go on emptying the port. Bytes left there would keep waking
// the station without getting any further.
TEST(CaptureFaults, AWCaptureWhoseFileFailsStillTakesItsBytesAndEnds) {
    struct Case {
        const char* what;
        std::function<void(PumpRig&)> breakFile;
        const char* reason;
    };
    const Case cases[] = {
        {"day folder moved away",
         [](PumpRig& r) {
             ASSERT_EQ(::rename(r.CaptureDir().c_str(), (r.dir / "archive").c_str()), 0);
         },
         "open: No such file or directory"},
        {"folder under the capture's name",
         [](PumpRig& r) {
             // The capture has already created its file, so that has to go before a folder can
             // take the name.
             const std::string file = r.CaptureDir() + "/wdata";
             ASSERT_EQ(::unlink(file.c_str()), 0);
             ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
         },
         "open: Is a directory"},
    };
    for (const Case& c : cases) {
        PumpRig rig(9);
        rig.Feed("wdata\r\n1\r\n");
        // 4 is the state of a capture begun by a "w" header; 0, further down, means that none is
        // running.
        ASSERT_EQ(rig.capture(), 4);
        c.breakFile(rig);

        std::string burst;
        // Three hundred lines meet the broken file, yet one error is expected below: the fault is
        // reported once and not line by line.
        for (int i = 0; i < 300; ++i) burst += std::to_string(i) + ",0.5\r\n";
        rig.Feed(burst);
        EXPECT_EQ(rig.station->Serial().ComInCount(), 0u)
            << c.what << ": the bytes were left in the port";
        EXPECT_EQ(rig.host.fileErrors,
                  std::vector<std::string>{rig.CaptureDir() + "/wdata: " + c.reason})
            << c.what;

        // The capture ends by its idle rule; what comes next is filed as ever.
        for (int i = 0; i < 100; ++i) rig.station->IdleTick();
        // A hundred idle ticks are one second at the 10 ms pace RunStation uses below. The state
        // is read after one more receive tick.
        rig.Tick();
        EXPECT_EQ(rig.capture(), 0) << c.what;
        // "7" comes outside any capture and goes to the numbered day file; "wtail" then opens a
        // new capture that takes 5 and 6. In the first case the day folder was moved away, so it
        // has to be made afresh for these files.
        rig.Feed("7\r\nwtail\r\n5\r\n6\r\n");
        EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/1_310407.csv"), "7\r\n") << c.what;
        EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/wtail"), "5\r\n6\r\n") << c.what;
    }
}

TEST(CaptureFaults, ANumberedFileThatCannotBeTouchedDoesNotStopTheNext) {
    PumpRig rig(9);
    rig.Feed("2_data\r\n1\r\n");
    ASSERT_EQ(rig.capture(), 2);
    const std::string first = rig.CaptureDir() + "/2_data";
    ::unlink(first.c_str());
    ::mkdir(first.c_str(), 0700);

    // "2" meets the folder and causes the one error. "2)second" then opens the next file of the
    // same capture, which takes 3 and 4, and the state stays 2 throughout.
    rig.Feed("2\r\n2)second\r\n3\r\n4\r\n");
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/2)second"), "3\r\n4\r\n");
    EXPECT_EQ(rig.host.fileErrors, std::vector<std::string>{first + ": open: Is a directory"});
    EXPECT_EQ(rig.capture(), 2);
}

// --- Where the data root lies ---------------------------------------------------

TEST(DataRoot, AHomeThatIsNotThereYetIsMadeWithItsParents) {
    TempDir dir;
    StationRig rig(0, 3, dir / "new/home/user/Velmora");
    EXPECT_EQ(rig.File("1"), RecordResult::kShown);
    EXPECT_EQ(ReadFileBytes(dir / "new/home/user/Velmora/TRV-410/2024/COM_3/20240305.csv"),
              "1\r\n");
}

// HOME counts only when it holds an absolute path. Unset, empty and relative values all fall back
// to the user database.
TEST(DataRoot, WithoutAUsableHOMETheUserDatabaseNamesTheHome) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    // Copied at once, because a later lookup may overwrite the entry getpwuid points to, and
    // HomeDir is expected to make such a lookup.
    std::string expected = user->pw_dir;
    while (!expected.empty() && expected.back() == '/') expected.pop_back();
    const char* saved = std::getenv("HOME");
    // Copied because setenv and unsetenv may invalidate the pointer from getenv. After this, saved
    // serves just to tell whether HOME was set.
    const std::string old = saved ? saved : "";
    // The cast gives the list one element type; a bare nullptr next to string literals would not
    // compile.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        if (home) {
            ::setenv("HOME", home, 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(platform::HomeDir(), expected) << (home ? home : "HOME unset");
        EXPECT_EQ(platform::DataRoot(), expected + "/Velmora");
    }
    if (saved) ::setenv("HOME", old.c_str(), 1);
}

// --- A full disk -------------------------------------------------------------

constexpr std::size_t kDiskBytes = 256 << 10;

std::string NoTmpfs(const SmallTmpfs& fs) {
    return "a full disk needs a tmpfs of the test's own, and none can be mounted here (" +
           fs.error() + "); run as root, or where user namespaces are allowed";
}

// The clock starts two seconds before midnight so that the waiting records belong to two files.
// They must go out in order of arrival, each to the file of the day on which it came in.
TEST(FullDisk, RecordsAreWholeAndWaitInOrderForRoom) {
    SmallTmpfs fs(kDiskBytes);
    if (!fs.mounted()) GTEST_SKIP() << NoTmpfs(fs);
    StationRig rig(0, 3, fs.path() + "/Velmora");
    rig.clock.now = {2031, 4, 7, 23, 59, 58};
    // 4092 bytes: four bytes of its page stay free, so the next record
    // could only be written in part.
    const std::string first(4090, '1');
    ASSERT_EQ(rig.File(first), RecordResult::kShown);
    // Takes up the remaining room and returns the path of the file that does so; deleting that
    // file later is how the test gives the room back.
    const std::string filler = fs.FillUp();

    for (const char* record : {"2.5", "3.5", "4.5"}) {
        EXPECT_EQ(rig.File(record), RecordResult::kShown) << "a waiting record is shown as filed";
    }
    rig.clock.now = {2031, 4, 8, 0, 0, 0};
    // The clock has passed midnight, so this fourth waiting record belongs to a file that does not
    // exist yet.
    EXPECT_EQ(rig.File("5.5"), RecordResult::kShown);
    const std::string dayOne = rig.root() + "/TRV-410/2031/COM_3/20310407.csv";
    const std::string dayTwo = rig.root() + "/TRV-410/2031/COM_3/20310408.csv";
    // "2.5\r\n" is five bytes and four were free, so a careless write would show up here as a
    // trailing "2.5\r".
    EXPECT_EQ(ReadFileBytes(dayOne), first + "\r\n");
    // 2.5, 3.5, 4.5 and 5.5 wait, but the host is told just once that holding began.
    EXPECT_EQ(rig.station->HeldRecordCount(), 4u);
    EXPECT_EQ(rig.host.heldBegan, 1);

    // The outage is reported once, by the host's retry, with the count.
    rig.station->RetryHeld();
    // The disk is still full, and this second retry must not add a second report.
    rig.station->RetryHeld();
    EXPECT_EQ(
        rig.host.fileErrors,
        std::vector<std::string>{dayOne + ": write: No space left on device; 4 records wait in "
                                          "memory, to be written once there is room"});

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    // No retry is called here: filing a new record first writes out the older ones. That is why
    // 5.5 stands before 6.5 in the second day's file.
    EXPECT_EQ(rig.File("6.5"), RecordResult::kShown);
    EXPECT_EQ(rig.station->HeldRecordCount(), 0u);
    EXPECT_EQ(ReadFileBytes(dayOne), first + "\r\n2.5\r\n3.5\r\n4.5\r\n");
    EXPECT_EQ(ReadFileBytes(dayTwo), "5.5\r\n6.5\r\n");
    // Still the one report from the outage; getting the records out adds no error.
    EXPECT_EQ(rig.host.fileErrors.size(), 1u);
    ExpectWholeRecords(rig.root(),
                       {first + "\r\n", "2.5\r\n", "3.5\r\n", "4.5\r\n", "5.5\r\n", "6.5\r\n"});
}

// A wake-up's write that the disk cuts short keeps the records that landed
// whole, cuts the torn one off again, and holds it and the rest.
TEST(FullDisk, AShortWriteMidBatchLeavesWholeRecordsOnly) {
    SmallTmpfs fs(kDiskBytes);
    if (!fs.mounted()) GTEST_SKIP() << NoTmpfs(fs);
    StationRig rig(0, 3, fs.path() + "/Velmora");
    rig.clock.now = kApril7;
    // 4084 bytes: twelve bytes of its page stay free, room for two records
    // of five and two bytes of a third.
    const std::string first(4082, '1');
    ASSERT_EQ(rig.File(first), RecordResult::kShown);
    const std::string filler = fs.FillUp();

    // TakeLine gathers the lines and EndWakeUp writes them together: 20 bytes for 12 free. 2.5 and
    // 3.5 use ten, and the last two bytes would take "4.", which has to be cut off again.
    for (const char* record : {"2.5", "3.5", "4.5", "5.5"}) rig.station->TakeLine(record);
    rig.station->EndWakeUp();
    const std::string day = rig.root() + "/TRV-410/2031/COM_3/20310407.csv";
    EXPECT_EQ(ReadFileBytes(day), first + "\r\n2.5\r\n3.5\r\n");
    EXPECT_EQ(rig.station->HeldRecordCount(), 2u);
    // The log has all four records while two still wait, so it follows what came in and not what
    // reached the disk.
    EXPECT_EQ(rig.host.log, first + "\r\n2.5\r\n3.5\r\n4.5\r\n5.5\r\n");

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    rig.station->RetryHeld();
    EXPECT_EQ(rig.station->HeldRecordCount(), 0u);
    // 4.5 is written again from its first byte, not continued after the two that had landed, so no
    // fragment is left between 3.5 and 4.5.
    EXPECT_EQ(ReadFileBytes(day), first + "\r\n2.5\r\n3.5\r\n4.5\r\n5.5\r\n");
}

// Here inodes run out rather than bytes. Model 9 keeps a folder for each day, so the first record
// after midnight needs a new folder as well as a new file.
TEST(FullDisk, ARecordWhoseFolderCannotBeMadeWaitsToo) {
    SmallTmpfs fs(kDiskBytes, 64);
    if (!fs.mounted()) GTEST_SKIP() << NoTmpfs(fs);
    StationRig rig(9, 3, fs.path() + "/Velmora");
    rig.clock.now = {2031, 4, 7, 23, 59, 59};
    ASSERT_EQ(rig.File("1.5"), RecordResult::kShown);
    const std::vector<std::string> inodes = fs.UseUpInodes();

    rig.clock.now = {2031, 4, 8, 0, 0, 0};
    EXPECT_EQ(rig.File("2.5"), RecordResult::kShown);  // no room for its new day folder
    EXPECT_EQ(rig.station->HeldRecordCount(), 1u);
    // A lack of room is reported by a retry that finds it still there. None has run yet, so the
    // list is empty.
    EXPECT_TRUE(rig.host.fileErrors.empty());

    for (const std::string& file : inodes) ::unlink(file.c_str());
    rig.station->RetryHeld();
    EXPECT_EQ(rig.station->HeldRecordCount(), 0u);
    EXPECT_EQ(ReadFileBytes(rig.root() + "/VK-6840/2031/COM_3/20310408/1_310408.csv"), "2.5\r\n");
}

TEST(FullDisk, ACaptureWaitsLineByLineAndKeepsItsPlace) {
    SmallTmpfs fs(kDiskBytes);
    if (!fs.mounted()) GTEST_SKIP() << NoTmpfs(fs);
    PumpRig rig(9, fs.path() + "/Velmora");
    // 4094 digits and the line end make 4096 bytes, a full page, so not even one byte of the next
    // line fits.
    const std::string pageFull = std::string(4094, '1') + "\r\n";
    rig.Feed("wdata\r\n" + pageFull);
    ASSERT_EQ(rig.capture(), 4);
    const std::string filler = fs.FillUp();

    rig.Feed("2\r\n3\r\n");
    for (int i = 0; i < 100; ++i) rig.station->IdleTick();
    rig.Tick();
    ASSERT_EQ(rig.capture(), 0);
    rig.Feed("9.5\r\n");                            // a single record, behind the capture's lines
    EXPECT_EQ(rig.station->HeldRecordCount(), 4u);  // two lines, the idle touch, the record
    EXPECT_EQ(rig.host.log, "wdata\r\n" + pageFull + "9.5\r\n");

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    rig.station->RetryHeld();
    EXPECT_EQ(rig.station->HeldRecordCount(), 0u);
    // The capture ended while its lines were waiting, so a held line must carry its own path and
    // cannot rely on the capture that is current when room returns.
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/wdata"), pageFull + "2\r\n3\r\n");
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/1_310407.csv"), "9.5\r\n");
    EXPECT_TRUE(rig.host.fileErrors.empty());
}

TEST(FullDisk, WhatStillWaitsAtTheEndIsNamedOnStderr) {
    SmallTmpfs fs(kDiskBytes);
    if (!fs.mounted()) GTEST_SKIP() << NoTmpfs(fs);
    StationRig rig(0, 3, fs.path() + "/Velmora");
    // One full page again, so the two records that follow are held from their first byte.
    rig.File(std::string(4094, '1'));
    fs.FillUp();
    rig.File("2.5");
    rig.File("3.5");

    // Drops whatever was said before, so that the comparison below sees the words of Close alone.
    rig.host.said.clear();
    rig.station->Close(false);
    const std::string day = rig.root() + "/TRV-410/2024/COM_3/20240305.csv";
    EXPECT_EQ(rig.host.said,
              "tallyport: 2 records still wait for room and are not in their files:\n" + day +
                  ": 2.5\r\n" + day + ": 3.5\r\n");
}

TEST(HeldRecords, PastTheirBoundRecordsAreDroppedAndCounted) {
    // The bound counts the entry itself as well as its path and bytes. With room for exactly
    // three, the fourth and fifth calls are refused and counted as dropped.
    const std::size_t each = sizeof(HeldRecord) + 10;  // a one-byte path and nine bytes
    HeldRecords held(3 * each);
    const auto append = platform::FileWriter::Mode::Append;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(held.Add("p", append, "123456789", 9));
    EXPECT_FALSE(held.Add("p", append, "123456789", 9));
    EXPECT_FALSE(held.Add("p", append, "123456789", 9));
    EXPECT_EQ(held.size(), 3u);
    EXPECT_EQ(held.dropped(), 2u);
    // Taking out the oldest record gives its share of the bound back, so one of the same size fits
    // again.
    held.PopFront();
    EXPECT_TRUE(held.Add("p", append, "123456789", 9));
}

// --- The station in a process of its own ---------------------------------------

volatile sig_atomic_t g_terminate = 0;

// Setting a volatile sig_atomic_t is one of the few things a signal handler may do; the loop in
// RunStation does the rest.
void OnTerminate(int) {
    g_terminate = 1;
}

// Runs a station as the window does: it sleeps on its port, ticks back to
// back while bytes wait, counts idle ticks every 10 ms, retries held records
// twice a second, and ends its loop when SIGTERM sets a flag (restarting
// the system call it interrupted, as the window's handler does). It says on
// stderr when its port is open and when a capture ends.
[[noreturn]] void RunStation(const StationPaths& paths, int model, const std::string& log) {
    // The log file takes the place of stderr, so whatever is printed there can be read by the
    // parent through StationProcess. stderr is unbuffered, so the _exit calls below lose none of
    // it.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    struct sigaction sa {};
    sa.sa_handler = OnTerminate;
    // Restarts calls such as read or write that the signal interrupts. poll is not restarted, but
    // its 10 ms limit brings the loop back to the flag soon in any case.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);

    testing::QuietHost host;
    testing::StillClock clock;
    Journal journal(host, clock, paths.dataRoot, paths.settingsDir);
    Station station(host, clock, paths, journal);
    station.SetModel(model);
    station.SetPort(2);
    // _exit and not exit: the child is a copy of the test program and must not run its exit
    // handlers.
    if (station.OpenPort() != ComResult::kOk) ::_exit(2);
    std::fprintf(stderr, "port open\n");
    auto nextIdle = std::chrono::steady_clock::now();
    auto nextRetry = nextIdle;
    while (!g_terminate) {
        // Noted before the ticks, so that a capture that ends during them can be told apart from
        // none having run.
        const bool capturing = station.Capture() != CaptureState::kNone;
        // Ticks that leave the waiting bytes where they are would be run
        // again at once, for ever: the station would spin and file no more.
        // More bytes may come in during a tick, but not tick after tick.
        constexpr int kStuckTicks = 1000;
        int stuck = 0;
        std::uint32_t waiting = station.Serial().ComInCount();
        do {
            station.ReceiveTick();
            const std::uint32_t left = station.Serial().ComInCount();
            // Counts ticks in a row that left at least as many bytes as before. With 50 waiting, a
            // tick that leaves 50 adds one, while one that leaves 40 or none sets the count back
            // to 0.
            stuck = left > 0 && left >= waiting ? stuck + 1 : 0;
            waiting = left;
        } while (waiting > 0 && stuck < kStuckTicks && !g_terminate);
        if (stuck == kStuckTicks) std::fprintf(stderr, "ticks took nothing\n");
        // Comes after the ticks so that the lines they took are written as one batch.
        station.EndWakeUp();
        if (capturing && station.Capture() == CaptureState::kNone)
            std::fprintf(stderr, "capture ended\n");
        // Wakes early when bytes arrive; otherwise the timeout keeps the idle ticks, retries and
        // the flag check going on a silent port.
        pollfd pfd{station.Serial().ComDescriptor(), POLLIN, 0};
        ::poll(&pfd, 1, 10);
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextIdle) {
            station.IdleTick();
            // Counted from now and not from the missed time, so a late wake-up is not followed by
            // a burst of idle ticks.
            nextIdle = now + 10ms;
        }
        if (now >= nextRetry) {
            station.RetryHeld();
            nextRetry = now + 500ms;
        }
    }
    // _exit runs no destructors, so the station has to be closed by hand first.
    station.Close(false);
    ::_exit(0);
}

// Owns one forked station. pid_ is positive while there is a child to stop and reap, and -1 once
// EndsOnSigterm has collected it.
class StationProcess {
public:
    StationProcess(const StationPaths& paths, int model, std::string log) : log_(std::move(log)) {
        pid_ = ::fork();
        // RunStation does not return, so the child never gets past this line and the parent alone
        // goes on with the test.
        if (pid_ == 0) RunStation(paths, model, log_);
    }
    // Also stops the station when a failed ASSERT leaves the test early. SIGKILL works even if its
    // loop is stuck, and waitpid leaves no zombie behind.
    ~StationProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Logged(const std::string& text) const {
        return ReadFileBytes(log_).find(text) != std::string::npos;
    }
    std::string Log() const { return ReadFileBytes(log_); }
    // Sends SIGTERM; true when the station ended by itself, cleanly, in time.
    bool EndsOnSigterm() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // With WNOHANG waitpid gives 0 while the child still runs, so the wait ends when it has
        // been reaped.
        const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s);
        // The child is reaped and its number may be used again, so the destructor must not send a
        // signal to it.
        if (ended) pid_ = -1;
        // Fails for a station ended by a signal as well as for one that left with a code other
        // than 0.
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Each case plants its fault, waits for the report, clears the way and sends one more record. That
// record must arrive, SIGTERM must still end the station, and the log must show a single report
// and no spinning.
TEST(StationProcess, StaysIdleAndEndsOnSigtermWhileAFaultLasts) {
    struct Case {
        const char* what;
        int model;
        // Sets the fault up before the station starts.
        std::function<void(const std::string& root)> before;
        // Meets the fault; the station's report of it is awaited afterwards.
        std::function<void(testing::PtyPort&, const std::string& root, const TempDir&)> meet;
        const char* report;
        // A record after the fault, and the file it must reach.
        const char* next;
        const char* nextFile;
    };
    const std::string day = "/VK-6840/2031/COM_2/20310407";
    const Case cases[] = {
        {"a FIFO as the day file", 0,
         [](const std::string& root) {
             std::filesystem::create_directories(root + "/TRV-410/2031/COM_2");
             ::mkfifo((root + "/TRV-410/2031/COM_2/20310407.csv").c_str(), 0600);
         },
         [](testing::PtyPort& pty, const std::string&, const TempDir&) { pty.Send("1\r\n"); },
         "open: not a regular file", "2\r\n", "/TRV-410/2031/COM_2/20310407.csv"},
        {"the day folder moved away mid-capture", 9, [](const std::string&) {},
         [&day](testing::PtyPort& pty, const std::string& root, const TempDir& dir) {
             pty.Send("wdata\r\n1\r\n");
             // The folder may be moved only after the first line is in its file; before that there
             // might be no folder to move.
             ASSERT_TRUE(
                 WaitFor([&] { return ReadFileBytes(root + day + "/wdata") == "1\r\n"; }, 10s));
             ASSERT_EQ(::rename((root + day).c_str(), (dir / "archive").c_str()), 0);
             std::string burst;
             for (int i = 0; i < 300; ++i) burst += std::to_string(i) + ",0.5\r\n";
             pty.Send(burst);
         },
         "open: No such file or directory", "7\r\n", "/VK-6840/2031/COM_2/20310407/1_310407.csv"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Set before the fork, since the child takes its environment from the parent at that
        // moment. The pty below is made for port 2 in this folder, the port RunStation opens.
        testing::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
        testing::PtyPort pty(dir / "config", 2);
        const std::string root = dir / "Velmora";
        c.before(root);
        // Declared last and so destroyed first: the child is gone before its pty and folders are
        // taken away.
        StationProcess station({root, dir / "config", dir / "run"}, c.model, dir / "station.log");
        ASSERT_TRUE(WaitFor([&] { return station.Logged("port open"); }, 10s)) << station.Log();

        c.meet(pty, root, dir);
        ASSERT_TRUE(WaitFor([&] { return station.Logged(c.report); }, 10s))
            << c.what << ": no report\n"
            << station.Log();
        // While the capture runs, "7" would be taken as one more of its lines, so the test waits
        // for it to end. In the other case, removing the FIFO is enough to free the name.
        if (c.model == 9) {
            ASSERT_TRUE(WaitFor([&] { return station.Logged("capture ended"); }, 10s)) << c.what;
        } else {
            ::unlink((root + c.nextFile).c_str());
        }
        pty.Send(c.next);
        // The whole file is compared, so nothing from the time of the fault may turn up in it.
        EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(root + c.nextFile) == c.next; }, 10s))
            << c.what << ": the next record was not filed";
        EXPECT_TRUE(station.EndsOnSigterm()) << c.what;
        const std::string log = station.Log();
        // The first and last match being the same means the text occurs no more than once; that a
        // report came at all was checked above.
        EXPECT_EQ(log.find("file error"), log.rfind("file error")) << "reported more than once\n"
                                                                   << log;
        EXPECT_EQ(log.find("ticks took nothing"), std::string::npos) << c.what << ": it spun\n"
                                                                     << log;
    }
}

}  // namespace
}  // namespace tallyport
