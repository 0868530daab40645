// The station's command line, read before any window exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "tallyport/version.h"

namespace tallyport {
namespace {

struct Answer {
    CommandLine::Action action;
    int slot;
    int status;
    std::string out;
    std::string err;
};

std::string Contents(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

Answer Ask(std::vector<std::string> args) {
    args.insert(args.begin(), "tallyport");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const CommandLine line = ParseCommandLine(static_cast<int>(args.size()), argv.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = AnswerCommandLine(line, out, err);
    return {line.action, line.slot, status, Contents(out), Contents(err)};
}

using Action = CommandLine::Action;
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
        EXPECT_EQ(a.out.rfind(c.outStart, 0), 0u) << a.out;
        EXPECT_EQ(a.err, "");
    }
}

TEST(CommandLine, NoArgumentsRunTheStation) {
    EXPECT_EQ(Ask({}).action, Action::kRun);
    EXPECT_EQ(Ask({"--"}).action, Action::kRun);
}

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
        EXPECT_EQ(a.err, "tallyport: " + c.error + "\n" + kUsage);
    }
}

}  // namespace
}  // namespace tallyport
