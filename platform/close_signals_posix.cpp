/*
 * Turns close signals into bytes on a non-blocking pipe that the handler and the event loop share,
 * made before the handlers are installed so that OnCloseSignal finds a valid write end.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/close_signals.h"

namespace tallyport::platform {
namespace {

int g_pipe[2] = {-1, -1};

void OnCloseSignal(int) {
    // The handler can run between a failing call and the check of its errno, so write must leave
    // no trace there.
    const int saved = errno;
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

void DrainCloseSignals() {
    if (g_pipe[0] < 0) return;
    char buf[16];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace tallyport::platform
