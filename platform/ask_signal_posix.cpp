#include <signal.h>

#include "platform/ask_signal.h"
#include "platform/signal_pipe.h"

namespace tallyport::platform {
namespace {

SignalPipe g_pipe;

void OnAskSignal(int) {
    g_pipe.Poke();
}

}  // namespace

int AskSignalDescriptor() {
    if (g_pipe.IsOpen()) return g_pipe.fds[0];
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Without a pipe the signal is ignored rather than ending the station.
    sa.sa_handler = g_pipe.Open() ? OnAskSignal : SIG_IGN;
    ::sigaction(SIGUSR1, &sa, nullptr);
    return g_pipe.fds[0];
}

void DrainAskSignals() {
    g_pipe.Drain();
}

}  // namespace tallyport::platform
