/*
 * Open makes the pair, Poke writes to fds[1] and Drain empties fds[0]; without O_NONBLOCK, Drain's
 * last read would wait for ever.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signal_pipe.h"

namespace tallyport::platform {

bool SignalPipe::Open() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) return true;
    // Back to -1, the value IsOpen and Drain test.
    fds[0] = fds[1] = -1;
    return false;
}

void SignalPipe::Poke() const {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fds[1], &byte, 1);
    errno = saved;
}

void SignalPipe::Drain() const {
    if (fds[0] < 0) return;
    char buf[16];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace tallyport::platform
