#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ask_signal.h"

namespace tallyport::platform {
namespace {

int g_pipe[2] = {-1, -1};

void OnAskSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request; one is enough.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int AskSignalDescriptor() {
    if (g_pipe[0] >= 0) return g_pipe[0];
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        sa.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR1, &sa, nullptr);
        return -1;
    }
    sa.sa_handler = OnAskSignal;
    ::sigaction(SIGUSR1, &sa, nullptr);
    return g_pipe[0];
}

void DrainAskSignals() {
    if (g_pipe[0] < 0) return;
    char buf[16];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace tallyport::platform
