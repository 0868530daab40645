// The signals a station takes: the close signals (close_signals.h) and
// SIGUSR1 (ask_signal.h). Their default action would end the station on the
// spot, so they are the first thing a station sets up; and a station that
// becomes another program (the window, through exec) holds them blocked
// across the exec, where handlers do not survive, so that one sent then
// waits for the new program instead of ending it.
#pragma once

namespace tallyport::platform {

// Blocks the station's signals: any that comes waits, pending, until
// TakeStationSignals in this process or in the program it becomes.
void HoldStationSignals();

// Installs the handlers of the station's signals, then unblocks them: one
// that waited (held above, or blocked by whoever started the station) comes
// now, to its handler.
void TakeStationSignals();

}  // namespace tallyport::platform
