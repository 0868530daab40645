#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "platform/close_signals.h"

namespace tallyport::platform {
namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_lastSignal = 0;

void OnCloseSignal(int sig) {
    const int saved = errno;
    g_lastSignal = sig;
    const char byte = 1;
    // A full pipe already holds a request; one is enough.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int CloseSignalDescriptor() {
    if (g_pipe[0] >= 0) return g_pipe[0];
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return -1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnCloseSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXFSZ}) ::sigaction(sig, &sa, nullptr);
    return g_pipe[0];
}

int LastCloseSignal() {
    return g_lastSignal;
}

std::string CloseSignalName(int signal) {
    if (signal == 0) return {};
    const char* abbrev = sigabbrev_np(signal);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
}

void DrainCloseSignals() {
    if (g_pipe[0] < 0) return;
    char buf[16];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace tallyport::platform
