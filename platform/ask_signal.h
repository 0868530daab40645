// SIGUSR1, which asks a station without a window to send its instrument
// the command now, as F5 does in the window, and the collector to say what
// it has done: turned into a byte on a pipe, so the program's own loop
// learns of it.
#pragma once

namespace tallyport::platform {

// Installs the handler once and returns the descriptor that becomes
// readable when SIGUSR1 has come; -1 when no pipe could be made (the signal
// is then ignored rather than ending the station).
int AskSignalDescriptor();

// Takes the bytes the signal left: any number of them is one request.
void DrainAskSignals();

}  // namespace tallyport::platform
