// A station without a window: for a box with no screen, started at boot by
// a service manager and looked after through its journal.
//
// It is the window's station minus the window: the same settings, slot
// claim, port, pump, filing, capture and schedule (core/schedule.h), on a
// poll(2) loop of its own: it needs no display and loads no toolkit at all. Each record the pane
// would show goes to stdout, one line each, a wake-up's worth at a time, so it can be piped;
// messages go to stderr, one line each. SIGTERM, SIGINT and SIGHUP end it as the window's close
// command would for what it owns: the slot's port and model are written, the window keys are left
// as they are.
#pragma once

namespace tallyport {

// Runs the station in `slot` (1 to 9; 0 takes the lowest free) until a close
// signal. Returns the exit status: 0, or 1 when no slot could be claimed.
int RunHeadless(int slot);

}  // namespace tallyport
