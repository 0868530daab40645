// Filing records into the folder tree under a temporary data root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace tallyport {
namespace {

using testing::FileExists;
using testing::ListFiles;
using testing::ReadFileBytes;
using testing::StationRig;

const LocalTime kApril7{2031, 4, 7, 13, 5, 9};

TEST(FileRecord, EachModelFilesIntoItsFolderAndFile) {
    struct Case {
        int model;
        const char* line;
        const char* path;    // below the data root
        const char* record;  // the bytes filed
    };
    const Case cases[] = {
        {0, "12.5", "TRV-410/2031/COM_3/20310407.csv", "12.5\r\n"},
        {1, "000123 +0012.34", "TRV-420/2031/COM_3/20310407.csv",
         "31/04/07 13:05;09, +0012.34\r\n"},
        {2, "12.345,0.012,OK", "TRL-260/2031/COM_3/20310407.csv",
         "31/04/07 13:05;09,12.345,0.012,OK\r\n"},
        {3, "1,2", "TRL-260-e/2031/COM_3/20310407.csv", "31/04/07 13:05;09,1,2,\r\n"},
        {4, "00012+12.34KA1-0.012OK0", "TRL-260-33/2031/COM_3/20310407.csv",
         "31/04/07 13:05;09,00012,+12.34,KA,1,-0.012,OK,0\r\n"},
        {5, "00012+12.34KA1-0.012OK0", "TRL-260-44/2031/COM_3/20310407/130509.csv",
         "31/04/07 13:05;09,00012,+12.34,KA,1,-0.012,OK,0\r\n"},
        {6, "7", "TRL-280/2031/COM_3/20310407.csv", "31/04/07 13:05;09,7\r\n"},
        {7, "7", "QMX/2031/COM_3/20310407.csv", "31/04/07 13:05;09,7\r\n"},
        {8, "0001+012.34567.89OK12.34mm", "VK-6610/2031/COM_3/20310407.csv",
         "0001,+012.34,567.89,OK,12.34,mm\r\n"},
        {9, "1.25", "VK-6840/2031/COM_3/20310407/1_310407.csv", "1.25\r\n"},
    };
    for (const Case& c : cases) {
        StationRig rig(c.model);
        rig.clock.now = kApril7;
        ASSERT_EQ(rig.File(c.line), RecordResult::kShown) << "model " << c.model;
        ASSERT_EQ(rig.File(c.line), RecordResult::kShown);
        EXPECT_EQ(ListFiles(rig.root()), std::vector<std::string>{c.path}) << "model " << c.model;
        EXPECT_EQ(ReadFileBytes(rig.root() + "/" + c.path), std::string(c.record) + c.record)
            << "model " << c.model;
        EXPECT_EQ(rig.station->CurrentFile(), rig.root() + "/" + c.path);
        EXPECT_TRUE(rig.host.fileErrors.empty());
    }
}

TEST(FileRecord, PortFolderAndDayBoundaries) {
    StationRig rig(2, 12);
    rig.clock.now = {2031, 12, 31, 23, 59, 59};
    rig.File("1");
    rig.clock.now = {2032, 1, 1, 0, 0, 0};
    rig.File("2");
    EXPECT_EQ(ListFiles(rig.root()),
              (std::vector<std::string>{"TRL-260/2031/COM_12/20311231.csv",
                                        "TRL-260/2032/COM_12/20320101.csv"}));

    StationRig rig9(9);
    rig9.clock.now = {2005, 6, 7, 8, 9, 10};
    rig9.File("1");
    EXPECT_EQ(ListFiles(rig9.root()),
              std::vector<std::string>{"VK-6840/2005/COM_3/20050607/1_050607.csv"});
}

// Each record opens its file by name and closes it again, so whatever another
// program does to the tree between records, the next record lands where it
// belongs.
TEST(FileRecord, FilesAndFoldersRemovedBetweenRecordsAreMadeAgain) {
    namespace fs = std::filesystem;
    StationRig rig(2);
    rig.File("1");
    const std::string day = rig.root() + "/TRL-260/2024/COM_3/20240305.csv";
    fs::rename(day, rig.dir / "moved.csv");
    rig.File("2");
    EXPECT_EQ(ReadFileBytes(day), "24/03/05 14:07;09,2\r\n");
    fs::remove_all(rig.root());
    rig.File("3");
    EXPECT_EQ(ReadFileBytes(day), "24/03/05 14:07;09,3\r\n");
    // A new port within the same second gets its own folder.
    rig.station->SetPort(12);
    rig.File("4");
    EXPECT_EQ(ReadFileBytes(rig.root() + "/TRL-260/2024/COM_12/20240305.csv"),
              "24/03/05 14:07;09,4\r\n");

    // A series goes on in its own day folder, made again if need be.
    StationRig series(5);
    series.File("00012+12.34KA1-0.012OK0");
    const std::string seriesDay = series.root() + "/TRL-260-44/2024/COM_3/20240305";
    fs::remove_all(seriesDay);
    series.clock.now.day = 6;
    series.File("00012+12.34K 1-0.012OK0");
    EXPECT_EQ(ReadFileBytes(seriesDay + "/140709.csv"), "00012+12.34K 1-0.012OK0\r\n");

    // So does a capture whose folder went after its header.
    StationRig capture(9);
    capture.File("2_first");
    const std::string captureDay = capture.root() + "/VK-6840/2024/COM_3/20240305";
    EXPECT_TRUE(fs::is_directory(captureDay));  // a header makes its folders at once
    fs::remove_all(capture.root());
    capture.File("1");
    EXPECT_EQ(ReadFileBytes(captureDay + "/2_first"), "1\r\n");
    EXPECT_TRUE(rig.host.fileErrors.empty() && series.host.fileErrors.empty() &&
                capture.host.fileErrors.empty());

    // Nothing stays open between records.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        EXPECT_EQ(target.find("/Velmora/"), std::string::npos) << target;
    }
}

TEST(FileRecord, Model5SeriesFiles) {
    StationRig rig(5);
    const char* marked = "00012+12.34KA1-0.012OK0";
    const char* plain = "00012+12.34K 1-0.012OK0";
    // An unmarked record with no series running starts one of its own.
    rig.clock.now = {2031, 4, 7, 13, 0, 0};
    rig.File(plain);
    rig.clock.now = kApril7;
    rig.File(marked);
    rig.File(marked);  // same second: same file
    rig.clock.now = {2031, 4, 8, 0, 0, 1};
    rig.File(plain);  // after midnight, still in the series file
    EXPECT_EQ(ListFiles(rig.root()),
              (std::vector<std::string>{"TRL-260-44/2031/COM_3/20310407/130000.csv",
                                        "TRL-260-44/2031/COM_3/20310407/130509.csv"}));
    const std::string series =
        ReadFileBytes(rig.root() + "/TRL-260-44/2031/COM_3/20310407/130509.csv");
    EXPECT_EQ(series,
              "31/04/07 13:05;09,00012,+12.34,KA,1,-0.012,OK,0\r\n"
              "31/04/07 13:05;09,00012,+12.34,KA,1,-0.012,OK,0\r\n"
              "00012+12.34K 1-0.012OK0\r\n");

    // A file chosen for another model is no series file to follow.
    rig.station->SetModel(2);
    rig.File("1");
    rig.station->SetModel(5);
    rig.clock.now = {2031, 4, 8, 9, 0, 0};
    rig.File(plain);
    EXPECT_TRUE(FileExists(rig.root() + "/TRL-260-44/2031/COM_3/20310408/090000.csv"));
}

TEST(FileRecord, Model5LineWithAnInnerCrStartsItsSeries) {
    StationRig rig(5);
    rig.clock.now = kApril7;
    rig.File("00012+12.34KA1-0.012OK0");
    rig.clock.now = {2031, 4, 7, 13, 6, 0};
    rig.File("00012+12.34\rA1-0.012OK0");
    EXPECT_EQ(ReadFileBytes(rig.root() + "/TRL-260-44/2031/COM_3/20310407/130600.csv"),
              "31/04/07 13:06;00,00012,+12.34\r,A,1,-0.012,OK,0\r\n");
}

TEST(FileRecord, Model5MarkIsReadWithinTheRecordOnly) {
    StationRig rig(5);
    rig.File("00012+12.34KA1-0.012OK0");
    // A short unmarked line after a marked record: position 32 of the buffer
    // still holds the old "A" but lies beyond the new record.
    rig.clock.now = kApril7;
    rig.File("-1");
    EXPECT_EQ(ListFiles(rig.root()).size(), 1u);
}

struct CaptureRig : StationRig {
    CaptureRig() : StationRig(9) { clock.now = kApril7; }
    std::string day() const { return root() + "/VK-6840/2031/COM_3/20310407"; }
};

TEST(FileCapture, NumberedHeaderThenLines) {
    CaptureRig rig;
    EXPECT_EQ(rig.File("2_3104070105"), RecordResult::kShown);
    EXPECT_EQ(rig.capture(), 1);
    EXPECT_EQ(rig.station->CurrentFile(), rig.day() + "/2_3104070105");
    EXPECT_EQ(ListFiles(rig.root()), std::vector<std::string>{});  // a header writes nothing

    std::ofstream(rig.day() + "/2_3104070105") << "old content";
    for (int i = 0; i < 50; ++i) rig.station->IdleTick();
    EXPECT_EQ(rig.File("w1,2"), RecordResult::kShown);  // in state 1 even "w" is data
    EXPECT_EQ(rig.capture(), 2);
    EXPECT_EQ(rig.station->IdleTicks(), 0);
    EXPECT_EQ(ReadFileBytes(rig.day() + "/2_3104070105"), "w1,2\r\n");
}

TEST(FileCapture, WHeaderRenamesAndReplaces) {
    CaptureRig rig;
    rig.File("w_first");
    EXPECT_EQ(rig.capture(), 3);
    rig.File("w_second");  // renamed before any line was written
    EXPECT_EQ(rig.station->CurrentFile(), rig.day() + "/w_second");
    rig.File("1,2");
    EXPECT_EQ(rig.capture(), 4);
    EXPECT_EQ(ListFiles(rig.day()), std::vector<std::string>{"w_second"});

    // From state 3 a numbered header takes over.
    CaptureRig rig2;
    rig2.File("w_first");
    rig2.File("2)0001");
    EXPECT_EQ(rig2.capture(), 1);
    rig2.File("5");
    EXPECT_EQ(ReadFileBytes(rig2.day() + "/2)0001"), "5\r\n");
}

TEST(FileCapture, OtherModelsAndSingleRecordsLeaveStateZero) {
    CaptureRig rig;
    rig.File("w_file");
    rig.station->SetModel(2);
    rig.File("2_like_a_header");
    EXPECT_EQ(rig.capture(), 0);

    rig.station->SetModel(9);
    rig.File("7.5");
    EXPECT_EQ(rig.capture(), 0);
    EXPECT_EQ(ReadFileBytes(rig.day() + "/1_310407.csv"), "7.5\r\n");
}

TEST(FileCapture, OpenCaptureFileStartsTheNextFileInTheCaptureFolder) {
    CaptureRig rig;
    rig.File("2_first");
    rig.File("a");
    ASSERT_EQ(rig.capture(), 2);
    rig.clock.now = {2031, 4, 8, 0, 0, 1};  // after midnight: the folder stays

    rig.station->Feed("2)next\r\n");
    EXPECT_EQ(rig.capture(), 2);
    rig.station->Feed("wlast\r\n");
    EXPECT_EQ(rig.capture(), 3);
    EXPECT_EQ(ListFiles(rig.day()), (std::vector<std::string>{"2)next", "2_first", "wlast"}));
    EXPECT_EQ(ReadFileBytes(rig.day() + "/wlast"), "");
}

TEST(FileCapture, HeaderNamesStayInsideTheDayFolder) {
    struct Case {
        const char* header;
        const char* name;
    };
    for (const Case& c : {Case{"2_../../../etc", "2_.._.._.._e"}, Case{"2_12", "2_12"},
                          Case{"w/x", "w_x"}, Case{"2_310407010599", "2_3104070105"}}) {
        CaptureRig rig;
        rig.File(c.header);
        EXPECT_EQ(rig.station->CurrentFile(), rig.day() + "/" + c.name);
        rig.File("1");
        EXPECT_EQ(ListFiles(rig.root()),
                  std::vector<std::string>{std::string("VK-6840/2031/COM_3/20310407/") + c.name});
    }
    // Raw capture lines may carry any byte.
    CaptureRig rig;
    rig.File("2_a");
    rig.File("1");
    rig.station->Feed(std::string("2)a\\b/c\n\0", 9));
    EXPECT_EQ(rig.station->CurrentFile(), rig.day() + "/2)a_b_c");
}

TEST(FileRecord, RejectedLineLeavesNothingBehind) {
    CaptureRig rig;
    rig.File("w_kept");
    rig.station->SetModel(1);
    EXPECT_EQ(rig.File(" 00123 +0012.34"), RecordResult::kRejected);
    EXPECT_EQ(ListFiles(rig.root()), std::vector<std::string>{});
    EXPECT_EQ(rig.station->CurrentFile(), rig.day() + "/w_kept");
    EXPECT_EQ(rig.capture(), 3);
}

// One character more than a model's record has room for: refused without a
// trace, and the station files the next line as usual.
TEST(FileRecord, LineTooLongForItsRecordLeavesNoTrace) {
    struct Case {
        int model;
        std::size_t longest;
        const char* next;  // the record "1234567" gives
    };
    for (const Case& c : {Case{1, 19985, "24/03/05 14:07;09,7\r\n"},
                          Case{2, 19979, "24/03/05 14:07;09,1234567\r\n"},
                          Case{3, 19978, "24/03/05 14:07;09,1234567,\r\n"},
                          Case{7, 19979, "24/03/05 14:07;09,1234567\r\n"}}) {
        StationRig rig(c.model);
        EXPECT_EQ(rig.File(std::string(c.longest + 1, '1')), RecordResult::kRejected)
            << "model " << c.model;
        EXPECT_FALSE(FileExists(rig.root()));
        EXPECT_EQ(rig.station->CurrentFile(), "");

        EXPECT_EQ(rig.File("1234567"), RecordResult::kShown);
        EXPECT_EQ(ReadFileBytes(rig.station->CurrentFile()), c.next) << "model " << c.model;
    }
}

TEST(FileRecord, FileErrorsAreReportedWithPathAndReason) {
    // A file where the model folder should be: every open below it fails,
    // for root as well.
    StationRig rig(2);
    testing::TempDir& dir = rig.dir;
    ::mkdir((dir / "Velmora").c_str(), 0777);
    std::ofstream(dir / "Velmora/TRL-260") << "";
    EXPECT_EQ(rig.File("1"), RecordResult::kFailed);
    ASSERT_EQ(rig.host.fileErrors.size(), 1u);
    EXPECT_EQ(rig.host.fileErrors[0],
              rig.root() + "/TRL-260/2024/COM_3/20240305.csv: open: Not a directory");

    // A link in the day file's place is not followed, even to a device.
    StationRig linked(0);
    linked.File("1");
    const std::string day = linked.root() + "/TRV-410/2024/COM_3/20240305.csv";
    ::unlink(day.c_str());
    ASSERT_EQ(::symlink("/dev/full", day.c_str()), 0);
    EXPECT_EQ(linked.File("2"), RecordResult::kFailed);
    ASSERT_EQ(linked.host.fileErrors.size(), 1u);
    EXPECT_EQ(linked.host.fileErrors[0],
              day + ": open: a link stands under this name; links are not followed here");

    // A capture whose first line cannot be stored keeps its state and name,
    // so the next line tries again.
    CaptureRig cap;
    cap.File("2_x");
    ::mkdir((cap.day() + "/2_x").c_str(), 0777);  // a folder in the file's place
    EXPECT_EQ(cap.File("1"), RecordResult::kFailed);
    EXPECT_EQ(cap.capture(), 1);
    EXPECT_EQ(cap.station->CurrentFile(), cap.day() + "/2_x");
}

}  // namespace
}  // namespace tallyport
