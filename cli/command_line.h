// The station's command line. It is read before anything of the window
// exists, so asking for help or the version needs no display.
#pragma once

#include <cstdio>
#include <string>

#include "platform/failure.h"

struct option;

namespace tallyport {

struct CommandLine {
    enum class Action { kRun, kHeadless, kHelp, kVersion, kRefuse, kListPorts, kMap, kUnmap };
    Action action = Action::kRun;
    platform::Failure error;  // for kRefuse: what was wrong, in one line
    int slot = 0;             // for kHeadless: the slot asked for, 1 to 9; 0 for the lowest free
    bool json = false;        // for kListPorts: as JSON
    int port = 0;             // for kMap and kUnmap: 1 to 99
    std::string device;       // for kMap
    bool byPath = false;      // for kMap: the by-path name rather than the by-id one
};

// "COM3", "com03" or "3" as port 3; false for anything else or a number
// outside 1 to 99.
bool ParsePortName(const char* text, int& port);

// What getopt_long, reading `options`, found wrong with the option just
// read from `argv`, in getopt's own words.
std::string OptionError(char** argv, const option* options);

// Options are taken in order; help and version answer at once, so anything
// after them is not looked at.
CommandLine ParseCommandLine(int argc, char** argv);

// Answers a command line that asks for no station: the help or the version
// on `out`, a refusal with the usage line on `err`. Returns the exit status.
int AnswerCommandLine(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace tallyport
