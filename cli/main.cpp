// The `tallyport` command: the command line, the station without a window,
// and the way to the window program. It loads no toolkit.
#include <cstring>

#include "cli/collect_command.h"
#include "cli/command_line.h"
#include "cli/headless_station.h"
#include "cli/port_commands.h"
#include "cli/verify_command.h"
#include "cli/window_program.h"
#include "platform/station_signals.h"
#include "platform/stream_out.h"

using tallyport::AnswerCommandLine;
using tallyport::CommandLine;
using tallyport::ParseCommandLine;

int main(int argc, char** argv) {
    // Before anything opens a descriptor or starts a thread.
    tallyport::platform::GuardStandardStreams();
    if (tallyport::IsVerifyCommand(argc, argv))
        return tallyport::RunVerifyCommand(argc, argv, stdout, stderr);
    if (argc > 1 && std::strcmp(argv[1], "collect") == 0) return tallyport::RunCollect(argc, argv);
    const CommandLine line = ParseCommandLine(argc, argv);
    if (line.action == CommandLine::Action::kHeadless) {
        // Before the station exists: a SIGUSR1 or SIGTERM from then on is
        // the station's, never the end of the process.
        tallyport::platform::TakeStationSignals();
        return tallyport::RunHeadless(line.slot);
    }
    switch (line.action) {
        case CommandLine::Action::kListPorts:
        case CommandLine::Action::kMap:
        case CommandLine::Action::kUnmap:
            return tallyport::RunPortCommand(line, stdout, stderr);
        case CommandLine::Action::kRun:
            break;
        default:
            return AnswerCommandLine(line, stdout, stderr);
    }
    // The window's toolkit takes a while to load; what comes meanwhile
    // waits for the window program to take it.
    tallyport::platform::HoldStationSignals();
    return tallyport::RunWindowProgram(argv[0]);
}
