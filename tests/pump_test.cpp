// The receive pump on a real pseudo-terminal: bytes in, records and capture
// files out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "serial/serial.h"
#include "tests/support/pump_rig.h"

namespace tallyport {
namespace {

using testing::ListFiles;
using testing::PumpRig;
using testing::ReadFileBytes;

TEST(Pump, ScreensAssemblesAndFilesLines) {
    struct Case {
        std::string sent;
        std::string filed;  // the model-0 day file afterwards, which is also the pane
    };
    const Case cases[] = {
        {"12.5\n", "12.5\r\n"},
        {"12.5\r\n", "12.5\r\n"},
        {"L=25.3\r\n", "25.3\r\n"},  // "=" discards the "L" before it
        {"OK 1\r\n\n\r\n", ""},      // first character, empty lines
        {"w1\r\n-2\r\n,3\r\n 4\r\n", "w1\r\n-2\r\n,3\r\n 4\r\n"},
        {std::string("12\t34\r\n56\0"
                     "78\r\n9\x80"
                     "0\r\n",
                     20),
         "34\r\n78\r\n0\r\n"},
        {"(5\r\n12\r34\r\n", "5\r\n12\r34\r\n"},  // a CR inside a line stays
    };
    for (const Case& c : cases) {
        PumpRig rig(0);
        rig.Feed(c.sent);
        EXPECT_EQ(rig.DayFile("TRV-410"), c.filed) << "sent \"" << c.sent << "\"";
        EXPECT_EQ(rig.host.log, c.filed);
    }
}

TEST(Pump, OneScreenedLinePerTick) {
    PumpRig rig(2);
    rig.pty.Send("1\r\n2\r\n");
    ASSERT_TRUE(rig.Queued(6));
    rig.Tick();
    EXPECT_EQ(rig.host.log, "31/04/07 13:05;09,1\r\n");
    rig.Tick();
    EXPECT_EQ(rig.host.log, "31/04/07 13:05;09,1\r\n31/04/07 13:05;09,2\r\n");
    EXPECT_EQ(rig.DayFile("TRL-260"), rig.host.log);
}

// A line too long for the buffer is dropped whole, up to its LF or up to a
// rejected byte, which starts a new line as it always does.
TEST(Pump, OverlongLinesAreDroppedWhole) {
    PumpRig rig(0);
    const std::string longest = "1" + std::string(kMaxLineChars - 1, '2');
    rig.Feed(longest + "\r\n");
    rig.Feed(longest + "3\r\n5\r\n");  // one character too many
    rig.Feed(longest + "\n");          // no CR: the same limit
    rig.Feed(std::string(25000, '1') + "=7.5\r\n8.5\r\n");
    rig.Feed(longest + "34" + std::string(30000, '6') + "\n6\n");
    const std::string expected = longest + "\r\n5\r\n" + longest + "\r\n7.5\r\n8.5\r\n6\r\n";
    EXPECT_TRUE(rig.DayFile("TRV-410") == expected)
        << "filed " << rig.DayFile("TRV-410").size() << " bytes, expected " << expected.size();
}

TEST(Pump, Model5MarkIsReadWithinEachRecordOnly) {
    PumpRig rig(5);
    rig.Feed("00012+12.34KA1-0.012OK0\r\n");
    rig.Feed("-1\r\n");
    EXPECT_EQ(ListFiles(rig.root()).size(), 1u);
}

TEST(Pump, CaptureWithNumberedHeader) {
    PumpRig rig(9);
    rig.Feed("2_3104070105\r\n");
    EXPECT_EQ(rig.capture(), 1);
    rig.Feed("1,a\r\n,2\r\n2_data\r\n3\n");
    EXPECT_EQ(rig.capture(), 2);
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/2_3104070105"), "1,a\r\n,2\r\n2_data\r\n3\n");
    EXPECT_EQ(rig.host.log, "2_3104070105\r\n1,a\r\n2_data\r\n3\n");  // "," lines are not shown

    // "2)" starts the next file; the line itself is written nowhere.
    rig.Feed("2)next\r\n4\r\n");
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/2)next"), "4\r\n");
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/2_3104070105"), "1,a\r\n,2\r\n2_data\r\n3\n");

    // An incomplete line when the capture times out is discarded.
    rig.Feed("half");
    for (int i = 0; i < 99; ++i) rig.station->IdleTick();
    rig.Tick();
    EXPECT_EQ(rig.capture(), 2);
    rig.station->IdleTick();
    rig.Tick();
    EXPECT_EQ(rig.capture(), 0);
    rig.Feed("7\r\n");
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/1_310407.csv"), "7\r\n");
}

TEST(Pump, CaptureWithWHeaderShowsNothing) {
    PumpRig rig(9);
    rig.Feed("2_start\r\n1\r\n");
    rig.host.log.clear();
    rig.Feed("wseries\r\n");  // from state 2: next file, state 3
    EXPECT_EQ(rig.capture(), 3);
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/wseries"), "");
    rig.Feed("5\r\n6\r\n7\n");
    EXPECT_EQ(rig.capture(), 4);
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/wseries"), "5\r\n6\r\n7\n");
    EXPECT_EQ(rig.host.log,
              "wseries\r\n5\r\n");  // filed by the header rules; state 4 shows nothing
}

TEST(Pump, HeaderWithoutLinesLeavesAnEmptyFile) {
    PumpRig rig(9);
    rig.Feed("wlast\r\n");
    for (int i = 0; i < 100; ++i) rig.station->IdleTick();
    rig.Tick();
    EXPECT_EQ(rig.capture(), 0);
    EXPECT_TRUE(testing::FileExists(rig.CaptureDir() + "/wlast"));
    EXPECT_EQ(ReadFileBytes(rig.CaptureDir() + "/wlast"), "");
}

TEST(Pump, IdleTestIsForEqualityAndTheCounterWraps) {
    PumpRig rig(9);
    rig.Feed("wname\r\n");
    for (int i = 0; i < 101; ++i) rig.station->IdleTick();
    rig.Tick();
    EXPECT_EQ(rig.capture(), 3);
    for (int i = 0; i < 254; ++i) rig.station->IdleTick();  // 101 + 254 wraps to 99
    rig.Tick();
    EXPECT_EQ(rig.capture(), 3);
    rig.station->IdleTick();
    rig.Tick();
    EXPECT_EQ(rig.capture(), 0);
}

TEST(Pump, OverlongCaptureLinesAreDroppedWhole) {
    PumpRig rig(9);
    rig.Feed("2_many\r\n1\r\n");
    rig.Feed(std::string(kBufSize - 1, 'x') + "\nok\n" + std::string(kBufSize - 2, 'y') + "\n");
    const std::string expected = "1\r\nok\n" + std::string(kBufSize - 2, 'y') + "\n";
    const std::string captured = ReadFileBytes(rig.CaptureDir() + "/2_many");
    EXPECT_TRUE(captured == expected)
        << "captured " << captured.size() << " bytes, expected " << expected.size();
}

TEST(Pump, CaptureFileErrorsAreReportedAndTheTickEnds) {
    PumpRig rig(9);
    rig.Feed("wdir\r\n1\r\n");
    ASSERT_EQ(rig.capture(), 4);
    ::unlink((rig.CaptureDir() + "/wdir").c_str());
    ::mkdir((rig.CaptureDir() + "/wdir").c_str(), 0777);  // a folder where the file was
    rig.pty.Send("2\r\n");
    ASSERT_TRUE(testing::PumpUntil(
        rig.station->Serial(), [&rig] { rig.Tick(); },
        [&rig] { return !rig.host.fileErrors.empty(); }));
    EXPECT_EQ(rig.host.fileErrors[0], rig.CaptureDir() + "/wdir: open: Is a directory");
}

TEST(Pump, AHungUpPortLeavesTheStationIdle) {
    PumpRig rig(2);
    rig.Feed("1\r\n");
    rig.pty.Hangup();
    for (int i = 0; i < 1000; ++i) rig.Tick();  // each tick returns at once
    EXPECT_EQ(rig.DayFile("TRL-260"), "31/04/07 13:05;09,1\r\n");
}

}  // namespace
}  // namespace tallyport
