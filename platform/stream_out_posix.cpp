#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/stream_out.h"

namespace tallyport::platform {

StreamOut::StreamOut(int fd, std::size_t limitBytes) : fd_(fd), limit_(limitBytes) {
    struct stat st {};
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (::fcntl(fd, F_GETFD) < 0) err_ = errno;
}

bool StreamOut::Append(const char* data, std::size_t len) {
    if (err_ != 0 || Waiting() + len > limit_) return false;
    if (sent_ > 0 && sent_ == pending_.size()) {
        pending_.clear();
        sent_ = 0;
    }
    pending_.append(data, len);
    return true;
}

bool StreamOut::Writable(int timeoutMs) const {
    if (regular_) return true;
    pollfd pfd{fd_, POLLOUT, 0};
    return ::poll(&pfd, 1, timeoutMs) > 0 && (pfd.revents & POLLOUT) != 0;
}

// A pipe or socket with room takes PIPE_BUF bytes without waiting; a file
// takes everything.
bool StreamOut::Flush() {
    while (err_ == 0 && Waiting() > 0 && Writable(0)) {
        const std::size_t chunk = regular_ ? Waiting() : std::min<std::size_t>(Waiting(), PIPE_BUF);
        const ssize_t n = ::write(fd_, pending_.data() + sent_, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            err_ = n < 0 ? errno : EIO;
            break;
        }
        sent_ += static_cast<std::size_t>(n);
    }
    if (err_ != 0 || Waiting() == 0) {
        pending_.clear();
        sent_ = 0;
    }
    return Waiting() == 0;
}

void StreamOut::Drain(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Flush()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !Writable(static_cast<int>(left.count()))) return;
    }
}

std::string StreamOut::Reason() const {
    return std::strerror(err_);
}

}  // namespace tallyport::platform
