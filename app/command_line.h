// The station's command line. It is read before anything of the window
// exists, so asking for help or the version needs no display.
#pragma once

#include <cstdio>
#include <string>

namespace tallyport {

struct CommandLine {
    enum class Action { kRun, kHeadless, kHelp, kVersion, kRefuse };
    Action action = Action::kRun;
    std::string error;  // for kRefuse: what was wrong, in one line
    int slot = 0;       // for kHeadless: the slot asked for, 1 to 9; 0 for the lowest free
};

// Options are taken in order; help and version answer at once, so anything
// after them is not looked at.
CommandLine ParseCommandLine(int argc, char** argv);

// Answers a command line that asks for no station: the help or the version
// on `out`, a refusal with the usage line on `err`. Returns the exit status.
int AnswerCommandLine(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace tallyport
