// The window program, which `tallyport` becomes when it is to show a
// window (window_program.h). It takes no options: `tallyport` has read them.
#include <sys/prctl.h>

#include "platform/paths.h"
#include "platform/station_signals.h"
#include "platform/stream_out.h"
#include "window/display_check.h"
#include "window/korval_app.h"

using tallyport::CKorvalApp;

int main(int /*argc*/, char** argv) {
    // Before anything opens a descriptor or starts a thread.
    tallyport::platform::GuardStandardStreams();
    // Before the toolkit loads, which takes tens of milliseconds: the
    // signals held across the exec come now, to their handlers.
    tallyport::platform::TakeStationSignals();
    // The process goes on as `tallyport` for ps, top and the journal.
    ::prctl(PR_SET_NAME, "tallyport", 0, 0, 0);
    if (!DisplayNamed()) return ReportNoDisplay();

    tallyport::platform::ProvideRuntimeFolder();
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
