// One wake-up's records as one batch: each file written once, at the end of
// the wake-up, and nothing held open between wake-ups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace tallyport {
namespace {

using testing::ListFiles;
using testing::ReadFileBytes;
using testing::StationRig;

// Write system calls this process has made so far.
long WritesSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return -1;
}

// Descriptors of this process open on something below the data root.
std::vector<std::string> OpenBelow(const std::string& root) {
    std::vector<std::string> open;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind(root, 0) == 0) open.push_back(target);
    }
    return open;
}

TEST(Batch, AWakeUpAcrossMidnightGoesToTwoDayFilesOneWriteEach) {
    StationRig rig(2);
    rig.clock.now = {2031, 4, 7, 23, 59, 59};
    for (int i = 0; i < 50; ++i) rig.station->TakeLine(std::to_string(i));
    rig.clock.now = {2031, 4, 8, 0, 0, 0};
    for (int i = 50; i < 100; ++i) rig.station->TakeLine(std::to_string(i));
    EXPECT_EQ(ListFiles(rig.root()), std::vector<std::string>{}) << "written before the end";
    EXPECT_EQ(rig.host.log, "");

    const long before = WritesSoFar();
    rig.station->EndWakeUp();
    if (!testing::kSanitized) {
        EXPECT_EQ(WritesSoFar() - before, 2);
    }
    std::string dayOne;
    std::string dayTwo;
    for (int i = 0; i < 50; ++i) dayOne += "31/04/07 23:59;59," + std::to_string(i) + "\r\n";
    for (int i = 50; i < 100; ++i) dayTwo += "31/04/08 00:00;00," + std::to_string(i) + "\r\n";
    EXPECT_EQ(ReadFileBytes(rig.root() + "/TRL-260/2031/COM_3/20310407.csv"), dayOne);
    EXPECT_EQ(ReadFileBytes(rig.root() + "/TRL-260/2031/COM_3/20310408.csv"), dayTwo);
    EXPECT_EQ(rig.host.log, dayOne + dayTwo);
    EXPECT_EQ(rig.host.batches, 1);
}

TEST(Batch, AWakeUpAcrossASeriesMarkGoesToTwoSeriesFiles) {
    StationRig rig(5);
    const char* marked = "00012+12.34KA1-0.012OK0";
    const char* plain = "00012+12.34K 1-0.012OK0";
    rig.clock.now = {2031, 4, 7, 13, 5, 9};
    rig.station->TakeLine(marked);
    rig.station->TakeLine(plain);
    rig.clock.now = {2031, 4, 7, 13, 5, 10};
    rig.station->TakeLine(plain);  // still the first series
    rig.station->TakeLine(marked);
    rig.station->TakeLine(plain);
    rig.station->EndWakeUp();

    const std::string folder = rig.root() + "/TRL-260-44/2031/COM_3/20310407";
    const std::string markedAt9 = "31/04/07 13:05;09,00012,+12.34,KA,1,-0.012,OK,0\r\n";
    const std::string markedAt10 = "31/04/07 13:05;10,00012,+12.34,KA,1,-0.012,OK,0\r\n";
    const std::string unmarked = std::string(plain) + "\r\n";
    EXPECT_EQ(ReadFileBytes(folder + "/130509.csv"), markedAt9 + unmarked + unmarked);
    EXPECT_EQ(ReadFileBytes(folder + "/130510.csv"), markedAt10 + unmarked);
    EXPECT_EQ(ListFiles(rig.root()).size(), 2u);
}

TEST(Batch, AFileDeletedBetweenWakeUpsIsMadeAnew) {
    StationRig rig(2);
    rig.station->TakeLine("1");
    rig.station->TakeLine("2");
    rig.station->EndWakeUp();
    EXPECT_EQ(OpenBelow(rig.root()), std::vector<std::string>{}) << "held open";

    const std::string day = rig.root() + "/TRL-260/2024/COM_3/20240305.csv";
    ASSERT_EQ(ReadFileBytes(day), "24/03/05 14:07;09,1\r\n24/03/05 14:07;09,2\r\n");
    std::filesystem::remove(day);
    rig.station->TakeLine("3");
    rig.station->EndWakeUp();
    EXPECT_EQ(ReadFileBytes(day), "24/03/05 14:07;09,3\r\n");

    std::filesystem::remove_all(rig.root());
    rig.station->TakeLine("4");
    rig.station->EndWakeUp();
    EXPECT_EQ(ReadFileBytes(day), "24/03/05 14:07;09,4\r\n");
    EXPECT_TRUE(rig.host.fileErrors.empty());
}

// A line fed as bytes becomes the same record a line taken whole does; a
// wake-up's screened lines, capture lines and headers keep their order in
// the pane.
TEST(Batch, BytesFedMakeTheRecordsTheirLinesMake) {
    StationRig rig(9);
    rig.clock.now = {2031, 4, 7, 13, 5, 9};
    rig.station->Feed("7.5\r\n2_data\r\n1\r\n,2\r\n3\n");
    rig.station->EndWakeUp();
    const std::string folder = rig.root() + "/VK-6840/2031/COM_3/20310407";
    EXPECT_EQ(ReadFileBytes(folder + "/1_310407.csv"), "7.5\r\n");
    EXPECT_EQ(ReadFileBytes(folder + "/2_data"), "1\r\n,2\r\n3\n");
    EXPECT_EQ(rig.host.log, "7.5\r\n2_data\r\n1\r\n3\n");
}

}  // namespace
}  // namespace tallyport
