// The requests to end the program that come as signals: SIGTERM (a service
// manager, kill), SIGINT (Ctrl-C in the terminal it was started from),
// SIGHUP (the session ends), SIGQUIT (Ctrl-\) and SIGXFSZ (a write past the
// file size limit, ulimit -f). Their default actions would end the program
// on the spot, records held in memory lost; instead each is turned into a
// byte on a pipe, so the program learns of it in its own event loop, however
// deeply nested, and ends there as its close command would.
#pragma once

#include <string>

namespace tallyport::platform {

// Installs the handlers once and returns the descriptor that becomes
// readable when a close signal has arrived; -1 when no pipe could be made
// (the signals then keep their default action and end the program at once).
int CloseSignalDescriptor();

// Takes the bytes the signals left, so the descriptor is quiet again.
void DrainCloseSignals();

// The close signal that arrived last, 0 when none has.
int LastCloseSignal();
// "SIGTERM" for SIGTERM; empty for 0.
std::string CloseSignalName(int signal);

}  // namespace tallyport::platform
