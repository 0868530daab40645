// The station's command line, read before any window exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "tallyport/version.h"

namespace tallyport {
namespace {

// Checks how arguments become an action, and what the program then prints and returns. Ask passes
// a list through ParseCommandLine and then AnswerCommandLine, with temporary files as the two
// output streams, and packs the outcome into an Answer for the tests to compare. The port mapping
// test stops after parsing and reads the CommandLine fields directly. The tests are mostly tables,
// so a new rule usually means a new row rather than new code.
struct Answer {
    CommandLine::Action action;
    int slot;
    int status;
    std::string out;
    std::string err;
};

// Closes the stream as well as reading it, so a stream can be passed here once. A file from
// tmpfile goes away when it is closed. The rewind is needed because the writer leaves the position
// after its last byte, and because a stream must be repositioned between writing and reading.
std::string Contents(std::FILE* f) {
    std::rewind(f);
    std::string text;
    // An int keeps EOF apart from the byte 0xFF, which a char could not do.
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

// Takes the list by value because it puts the program name in front and hands out pointers into
// the strings.
Answer Ask(std::vector<std::string> args) {
    args.insert(args.begin(), "tallyport");
    std::vector<char*> argv;
    // The pointers are taken after the insert, which may move the strings. From here on args must
    // stay unchanged until parsing is over.
    for (std::string& a : args) argv.push_back(a.data());
    // Closes argv as main's is closed. argc comes from args, so the null is not counted: for
    // {"--help"} argc is 2 and argv has three entries.
    argv.push_back(nullptr);
    const CommandLine line = ParseCommandLine(static_cast<int>(args.size()), argv.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = AnswerCommandLine(line, out, err);
    return {line.action, line.slot, status, Contents(out), Contents(err)};
}

using Action = CommandLine::Action;
// Help output has to start with this text and a refusal has to end with it, so a change to the
// program's usage lines has to be made here too.
constexpr char kUsage[] =
    "Usage: tallyport [--headless [--slot N]] [--help] [--version]\n"
    "       tallyport collect --broker URL --root DIR [--topic FILTER]\n"
    "       tallyport collect --config FILE\n";

TEST(CommandLine, HelpAndVersionAnswerAtOnce) {
    const std::string version = std::string("tallyport ") + tallyport::kVersion + "\n";
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string outStart;
    } cases[] = {
        {{"--help"}, Action::kHelp, kUsage},
        {{"-h"}, Action::kHelp, kUsage},
        {{"--version"}, Action::kVersion, version},
        {{"--version", "--bogus"}, Action::kVersion, version},  // the rest is not looked at
    };
    for (const Case& c : cases) {
        const Answer a = Ask(c.args);
        EXPECT_EQ(a.action, c.action) << c.args[0];
        EXPECT_EQ(a.status, 0) << c.args[0];
        // rfind with position 0 tries that one place, so this means "starts with". More text may
        // follow the usage lines.
        EXPECT_EQ(a.out.rfind(c.outStart, 0), 0u) << a.out;
        EXPECT_EQ(a.err, "");
    }
}

// A lone "--" ends the options without adding an argument, so it counts as an empty command line.
TEST(CommandLine, NoArgumentsRunTheStation) {
    EXPECT_EQ(Ask({}).action, Action::kRun);
    EXPECT_EQ(Ask({"--"}).action, Action::kRun);
}

// Slot 0 means that none was named; it lies outside the 1 to 9 a user may ask for. "--slot=9"
// before "--headless" is accepted, so whether the two belong together can be judged only after all
// options are read. Of two slots the later one wins, here 4 over 3.
TEST(CommandLine, HeadlessTakesTheLowestFreeSlotOrTheOneAskedFor) {
    const struct {
        std::vector<std::string> args;
        int slot;
    } cases[] = {
        {{"--headless"}, 0},
        {{"--headless", "--slot", "1"}, 1},
        {{"--slot=9", "--headless"}, 9},
        {{"--headless", "--slot", "3", "--slot", "4"}, 4},
    };
    for (const auto& c : cases) {
        const Answer a = Ask(c.args);
        EXPECT_EQ(a.action, Action::kHeadless) << c.args[0];
        EXPECT_EQ(a.slot, c.slot) << c.args[0];
        EXPECT_EQ(a.err, "");
    }
}

// The first thing that settles the outcome wins: "COM3 --help" is refused although help follows,
// just as "--version --bogus" above succeeds. A long option after a single dash is read letter by
// letter, so "-platform" fails on 'p'.
TEST(CommandLine, AnythingElseIsRefusedWithTheUsageLine) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-platform", "offscreen"}, "invalid option -- 'p'"},  // the toolkit's own options too
        {{"--version=2"}, "option '--version' doesn't allow an argument"},
        {{"COM3"}, "unexpected argument 'COM3'"},
        {{"COM3", "--help"}, "unexpected argument 'COM3'"},
        {{"--slot", "2"}, "option '--slot' needs '--headless'"},
        {{"--headless", "--slot"}, "option '--slot' requires an argument"},
        {{"--headless", "--slot", "0"}, "invalid slot '0' (1 to 9)"},
        {{"--headless", "--slot", "10"}, "invalid slot '10' (1 to 9)"},
        {{"--headless", "--slot", "x"}, "invalid slot 'x' (1 to 9)"},
        {{"--headless", "--slot="}, "invalid slot '' (1 to 9)"},
        {{"--headless", "COM3"}, "unexpected argument 'COM3'"},
    };
    for (const auto& c : cases) {
        const Answer a = Ask(c.args);
        EXPECT_EQ(a.action, Action::kRefuse);
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.out, "");
        // Compared as a whole, so one error line and the usage text are allowed and nothing else.
        EXPECT_EQ(a.err, "tallyport: " + c.error + "\n" + kUsage);
    }
}

}  // namespace
}  // namespace tallyport

namespace tallyport {
namespace {

// A port may be written COM3, com99 or plain 7, and leading zeros are dropped, so COM01 is port 1.
// COM0 and COM100 sit just outside both ends of the range.
TEST(CommandLine, PortMappingTakesAPortNameADeviceAndItsOwnOptions) {
    const struct {
        std::vector<std::string> args;
        CommandLine::Action action;
        int port;
        std::string device;
        bool json, byPath;
        std::string error;
    } cases[] = {
        {{"--list-ports"}, CommandLine::Action::kListPorts, 0, "", false, false, ""},
        {{"--list-ports", "--json"}, CommandLine::Action::kListPorts, 0, "", true, false, ""},
        {{"--map", "COM3", "/dev/ttyUSB0"},
         CommandLine::Action::kMap,
         3,
         "/dev/ttyUSB0",
         false,
         false,
         ""},
        {{"--map", "com99", "/dev/ttyUSB0", "--by-path"},
         CommandLine::Action::kMap,
         99,
         "/dev/ttyUSB0",
         false,
         true,
         ""},
        {{"--by-path", "--map", "7", "/dev/x"},
         CommandLine::Action::kMap,
         7,
         "/dev/x",
         false,
         true,
         ""},
        {{"--unmap", "COM01"}, CommandLine::Action::kUnmap, 1, "", false, false, ""},
        {{"--map", "COM0", "/dev/x"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "invalid port 'COM0' (COM1 to COM99)"},
        {{"--unmap", "COM100"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "invalid port 'COM100' (COM1 to COM99)"},
        {{"--map", "LPT1", "/dev/x"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "invalid port 'LPT1' (COM1 to COM99)"},
        {{"--map", "COM3"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "option '--map' needs a port and a device"},
        {{"--map", "COM3", "/dev/x", "/dev/y"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "unexpected argument '/dev/y'"},
        {{"--json"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "option '--json' needs '--list-ports'"},
        {{"--unmap", "COM3", "--by-path"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "option '--by-path' needs '--map'"},
        {{"--headless", "--list-ports"},
         CommandLine::Action::kRefuse,
         0,
         "",
         false,
         false,
         "only one of '--headless', '--list-ports', '--map' and '--unmap' at a time"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"tallyport"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(line.action, c.action) << what << line.error.Text();
        EXPECT_EQ(line.error.Text(), c.error) << what;
        // A refused line is judged by its action and error alone; the zeros and empty strings in
        // those rows are not compared.
        if (c.action == CommandLine::Action::kRefuse) continue;
        EXPECT_EQ(line.port, c.port) << what;
        EXPECT_EQ(line.device, c.device) << what;
        EXPECT_EQ(line.json, c.json) << what;
        EXPECT_EQ(line.byPath, c.byPath) << what;
    }
}

}  // namespace
}  // namespace tallyport
