#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/stream_out.h"

namespace tallyport::platform {

struct StreamOut::Shared {
    int fd = -1;
    std::size_t limit = 0;
    bool regular = false;  // a file: a text lands whole or not at all
    bool discard = false;  // /dev/null: nothing is written, nor a writer woken
    Listener listener;

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;  // only the writer removes texts
    std::size_t bytes = 0;          // queued, the front's sent part included
    std::size_t sentOfFront = 0;
    bool wake = false;
    bool started = false;
    bool stop = false;
    bool noRoom = false;
    int err = 0;
    std::uint64_t dropped = 0;

    void Tell(Event event, std::uint64_t count, int why) const {
        if (listener) listener(event, count, std::strerror(why));
    }
};

namespace {

using Shared = StreamOut::Shared;

// The longest run of texts one write takes.
constexpr std::size_t kTextsPerWrite = 64;
// What one write to a pipe takes at most, past its first text: the kernel
// writes that much in one piece, so another writer on the same pipe (stderr
// on stdout's, `2>&1`) cannot put a line of its own inside a text.
constexpr std::size_t kWholeWriteBytes = PIPE_BUF;
// What of stderr may wait for its reader.
constexpr std::size_t kStderrLimit = std::size_t{64} << 10;
// What exit() gives stderr's reader.
constexpr int kExitDrainMs = 500;

// The texts at the front, as one write takes them; a file takes one at a
// time, so each lands whole or not at all.
std::vector<iovec> NextWrite(Shared& s) {
    const std::size_t n = s.regular ? 1 : std::min(s.queue.size(), kTextsPerWrite);
    std::vector<iovec> iov;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::string& text = s.queue[i];
        const std::size_t skip = i == 0 ? s.sentOfFront : 0;
        if (i > 0 && bytes + text.size() > kWholeWriteBytes) break;
        iov.push_back({text.data() + skip, text.size() - skip});
        bytes += text.size() - skip;
    }
    return iov;
}

// Bytes written, or -errno. Called without the lock: the texts stay where
// they are, as only this thread removes them and a deque's elements do not
// move when others are added behind them.
ssize_t WriteOut(const Shared& s, const std::vector<iovec>& iov) {
    if (s.regular) {
        const Failure status =
            WriteWhole(s.fd, static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
        return status.ok() ? static_cast<ssize_t>(iov[0].iov_len) : -status.code;
    }
    for (;;) {
        const ssize_t n = ::writev(s.fd, iov.data(), static_cast<int>(iov.size()));
        if (n >= 0) return n == 0 ? -EIO : n;
        if (errno == EINTR) continue;
        // Someone else made the description non-blocking: wait here, not
        // in a loop.
        if (errno == EAGAIN) {
            pollfd pfd{s.fd, POLLOUT, 0};
            ::poll(&pfd, 1, StreamOut::kRetryMs);
            continue;
        }
        return -errno;
    }
}

void Advance(Shared& s, std::size_t n) {
    s.bytes -= n;
    n += s.sentOfFront;
    while (!s.queue.empty() && n >= s.queue.front().size()) {
        n -= s.queue.front().size();
        s.queue.pop_front();
    }
    s.sentOfFront = n;
}

bool OutOfSpace(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// The writing thread: takes what waits, a write at a time, until told to
// stop or the output ends.
void WriteLoop(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->m);
    for (;;) {
        s->cv.wait(lock, [&] { return s->stop || (s->wake && !s->queue.empty()); });
        if (s->stop) return;
        const std::vector<iovec> iov = NextWrite(*s);
        lock.unlock();
        const ssize_t n = WriteOut(*s, iov);
        lock.lock();
        if (n < 0 && OutOfSpace(static_cast<int>(-n))) {
            const bool first = !s->noRoom;
            s->noRoom = true;
            if (first) {
                lock.unlock();
                s->Tell(StreamOut::Event::kWaitingRoom, 0, static_cast<int>(-n));
                lock.lock();
            }
            s->cv.wait_for(lock, std::chrono::milliseconds(StreamOut::kRetryMs),
                           [&] { return s->stop; });
            continue;
        }
        if (n < 0) {
            s->err = static_cast<int>(-n);
            s->queue.clear();
            s->bytes = s->sentOfFront = 0;
            s->cv.notify_all();
            lock.unlock();
            s->Tell(StreamOut::Event::kEnded, 0, s->err);
            return;
        }
        Advance(*s, static_cast<std::size_t>(n));
        s->cv.notify_all();
        if (!s->queue.empty()) continue;
        s->wake = false;
        if (s->dropped == 0 && !s->noRoom) continue;
        const std::uint64_t count = std::exchange(s->dropped, 0);
        s->noRoom = false;
        lock.unlock();
        s->Tell(StreamOut::Event::kCaughtUp, count, 0);
        lock.lock();
    }
}

// What goes to /dev/null is gone however it gets there: a station logging
// to it (a service run with its output thrown away) spares the writer's
// wake-ups and writes.
bool IsNullDevice(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// The writer takes no signal: they stay with the thread that handles them.
void StartWriter(const std::shared_ptr<Shared>& s) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(WriteLoop, s).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

StreamOut::StreamOut(int fd, std::size_t limitBytes, Listener listener)
    : fd_(fd), shared_(std::make_shared<Shared>()) {
    shared_->fd = fd;
    shared_->limit = limitBytes;
    shared_->listener = std::move(listener);
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    shared_->regular = known && S_ISREG(st.st_mode);
    shared_->discard = known && IsNullDevice(st);
    if (::fcntl(fd, F_GETFD) < 0) shared_->err = errno;
}

StreamOut::~StreamOut() {
    const std::lock_guard lock(shared_->m);
    shared_->stop = true;
    shared_->cv.notify_all();
}

bool StreamOut::Append(const char* data, std::size_t len) {
    std::unique_lock lock(shared_->m);
    Shared& s = *shared_;
    if (s.err != 0) return false;
    if (s.discard) return true;
    if (s.bytes + len > s.limit) {
        const bool first = s.dropped++ == 0;
        lock.unlock();
        if (first) s.Tell(Event::kDropping, 1, 0);
        return false;
    }
    s.queue.emplace_back(data, len);
    s.bytes += len;
    return true;
}

bool StreamOut::Flush() {
    const std::lock_guard lock(shared_->m);
    Shared& s = *shared_;
    if (s.queue.empty()) return true;
    s.wake = true;
    if (!s.started) {
        s.started = true;
        StartWriter(shared_);
    }
    s.cv.notify_all();
    return false;
}

void StreamOut::Drain(int timeoutMs) {
    Flush();
    std::unique_lock lock(shared_->m);
    shared_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return shared_->queue.empty() || shared_->err != 0; });
}

bool StreamOut::Ended() const {
    const std::lock_guard lock(shared_->m);
    return shared_->err != 0;
}

Failure StreamOut::Fault() const {
    const std::lock_guard lock(shared_->m);
    return {nullptr, shared_->err};
}

std::size_t StreamOut::Waiting() const {
    const std::lock_guard lock(shared_->m);
    return shared_->bytes;
}

namespace {

void OpenMissingStandardDescriptors() {
    // open() takes the lowest free number: it fills the gaps in turn.
    int fd;
    do {
        fd = ::open("/dev/null", O_RDWR);
    } while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd > STDERR_FILENO) ::close(fd);
}

// Never destroyed: whatever runs at the program's end may still write.
StreamOut* g_stderr = nullptr;

void TellStderrCaughtUp(StreamOut::Event event, std::uint64_t count, const std::string&) {
    if (event != StreamOut::Event::kCaughtUp || count == 0) return;
    char text[96];
    const int n = std::snprintf(text, sizeof text,
                                "tallyport: stderr is read again; %llu lines were left out\n",
                                static_cast<unsigned long long>(count));
    g_stderr->Append(text, static_cast<std::size_t>(n));
    g_stderr->Flush();
}

// A line the stream cannot take is dropped there, not failed here: a failed
// stdio stream would stay failed for everyone.
ssize_t WriteToStderr(void* cookie, const char* data, std::size_t len) {
    auto* out = static_cast<StreamOut*>(cookie);
    out->Append(data, len);
    out->Flush();
    return static_cast<ssize_t>(len);
}

void GuardStderr() {
    g_stderr = new StreamOut(STDERR_FILENO, kStderrLimit, TellStderrCaughtUp);
    cookie_io_functions_t io{};
    io.write = WriteToStderr;
    FILE* guarded = ::fopencookie(g_stderr, "w", io);
    if (guarded == nullptr) return;
    // A line at a time: each line is a text, whole or left out.
    std::setvbuf(guarded, nullptr, _IOLBF, BUFSIZ);
    stderr = guarded;
    std::atexit([] { DrainStderr(kExitDrainMs); });
}

}  // namespace

void GuardStandardStreams() {
    if (g_stderr != nullptr) return;
    OpenMissingStandardDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    GuardStderr();
}

void DrainStderr(int timeoutMs) {
    std::fflush(stderr);
    if (g_stderr != nullptr) g_stderr->Drain(timeoutMs);
}

}  // namespace tallyport::platform
