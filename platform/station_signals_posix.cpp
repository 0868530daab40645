/*
 * Blocks and unblocks one set of signals, built in one place so that both functions agree on it.
 */
#include <signal.h>

#include <initializer_list>

#include "platform/ask_signal.h"
#include "platform/close_signals.h"
#include "platform/station_signals.h"

namespace tallyport::platform {
namespace {

sigset_t StationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXFSZ, SIGUSR1}) sigaddset(&set, sig);
    return set;
}

}  // namespace

void HoldStationSignals() {
    const sigset_t set = StationSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void TakeStationSignals() {
    // A pending signal can arrive before sigprocmask returns, so these two calls must stay above
    // it.
    CloseSignalDescriptor();
    AskSignalDescriptor();
    const sigset_t set = StationSignals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tallyport::platform
