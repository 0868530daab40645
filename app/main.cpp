#include <cstring>

#include "app/collect_command.h"
#include "app/command_line.h"
#include "app/display_check.h"
#include "app/headless_station.h"
#include "app/korval_app.h"
#include "platform/stream_out.h"

using tallyport::AnswerCommandLine;
using tallyport::CKorvalApp;
using tallyport::CommandLine;
using tallyport::ParseCommandLine;

int main(int argc, char** argv) {
    // Before anything opens a descriptor or starts a thread.
    tallyport::platform::GuardStandardStreams();
    if (argc > 1 && std::strcmp(argv[1], "collect") == 0) return tallyport::RunCollect(argc, argv);
    const CommandLine line = ParseCommandLine(argc, argv);
    if (line.action == CommandLine::Action::kHeadless) {
        return tallyport::RunHeadless(argv[0], line.slot);
    }
    if (line.action != CommandLine::Action::kRun) return AnswerCommandLine(line, stdout, stderr);
    if (!DisplayNamed()) return ReportNoDisplay();

    PreferX11();
    // The toolkit reads options of its own from the command line; the
    // station takes none of them.
    int toolkitArgc = 1;
    WatchDisplayOpen();
    CKorvalApp app(toolkitArgc, argv);
    EndDisplayWatch();
    app.InitInstance();
    return app.ExitStatus();
}
