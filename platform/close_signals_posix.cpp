/*
 * A handler records which close signal came and pokes a pipe, so code waiting on the descriptor
 * can act outside the handler.
 */
#include <signal.h>

#include <cstring>
#include <initializer_list>

#include "platform/close_signals.h"
#include "platform/signal_pipe.h"

namespace tallyport::platform {
namespace {

SignalPipe g_pipe;
volatile sig_atomic_t g_lastSignal = 0;

void OnCloseSignal(int sig) {
    // Stored before the poke, so whoever the pipe wakes finds the number already set.
    g_lastSignal = sig;
    g_pipe.Poke();
}

}  // namespace

int CloseSignalDescriptor() {
    if (g_pipe.IsOpen()) return g_pipe.fds[0];
    if (!g_pipe.Open()) return -1;
    struct sigaction sa {};
    sa.sa_handler = OnCloseSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXFSZ}) ::sigaction(sig, &sa, nullptr);
    return g_pipe.fds[0];
}

int LastCloseSignal() {
    return g_lastSignal;
}

std::string CloseSignalName(int signal) {
    if (signal == 0) return {};
    const char* abbrev = sigabbrev_np(signal);
    // sigabbrev_np gives "TERM" for SIGTERM, and null for an unknown number, which is then written
    // in digits.
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
}

void DrainCloseSignals() {
    // g_lastSignal is kept, so LastCloseSignal still answers after draining.
    g_pipe.Drain();
}

}  // namespace tallyport::platform
