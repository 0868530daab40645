/*
 * Plays the instrument's side of a serial line over a pseudo-terminal and drives a station or port
 * from the test's own thread. Reads of the master go through one packet reader, which gathers data
 * and notes input flushes in shared state; waiting for bytes and waiting for an open both draw on
 * it. The pump loops alternate work with short polls, so a condition is checked again even when no
 * descriptor wakes them. Environment changes last for a scope and are then undone.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/station.h"
#include "serial/serial.h"
#include "tests/support/pty_packets.h"

namespace tallyport::testing {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        // Copied, because changing the variable may invalidate the pointer getenv gave.
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    // `had_` tells a variable that was unset from one set to an empty string, so each comes back
    // as it was.
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

PtyPort::PtyPort(const std::string& configHome, int port)
    : PtyPort(configHome + "/tallyport/ports/COM" + std::to_string(port)) {}

// The slave end stays open here as well: on Linux a master whose slaves are all closed reads as
// hung up, which would happen whenever the station closed its port.
PtyPort::PtyPort(const std::string& link) : link_(link) {
    char name[256];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    slavePath_ = name;
    // On before the link is made: a station watching for the port opens it
    // at once (see AwaitOpened).
    if (!StartPacketMode(master_)) throw std::runtime_error("TIOCPKT failed");
    std::filesystem::create_directories(std::filesystem::path(link_).parent_path());
    // create_symlink fails on an existing name, such as the link that End leaves behind; remove
    // takes the link itself, not its target.
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(slavePath_, link_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPort::~PtyPort() {
    Hangup();
    if (slave_ >= 0) ::close(slave_);
    std::error_code ec;
    std::filesystem::remove(link_, ec);
}

void PtyPort::Send(std::string_view bytes, const std::function<void()>& drain) {
    // One limit for the whole call, looked at only when a write makes no progress.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw std::runtime_error("pty write failed");
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pty stuck");
        if (drain) drain();
        pollfd pfd{master_, POLLOUT, 0};
        ::poll(&pfd, 1, 5);
    }
}

std::string PtyPort::Receive(std::size_t want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.size() < want && std::chrono::steady_clock::now() < deadline) ReadPacket();
    // Hands over everything gathered, which may be more than `want`, or less after a timeout.
    // Bytes that arrived during AwaitOpened are included.
    return std::exchange(received_, {});
}

bool PtyPort::AwaitOpened(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!inputFlushed_ && std::chrono::steady_clock::now() < deadline) ReadPacket();
    // Clearing the flag makes each call use up the flush it saw, so a later call waits for a new
    // one. A flush noticed during Receive counts too.
    return std::exchange(inputFlushed_, false);
}

void PtyPort::ReadPacket() {
    if (testing::ReadPacket(master_, 10, received_)) inputFlushed_ = true;
}

void PtyPort::Hangup() {
    if (master_ >= 0) ::close(master_);
    // The -1 keeps a later Hangup, End or the destructor from closing a number that may by then
    // belong to another file.
    master_ = -1;
}

void PtyPort::End() {
    Hangup();
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

void PtyPort::Unplug() {
    End();
    std::error_code ec;
    std::filesystem::remove(link_, ec);
}

void PtyPort::OpenToAll() {
    ::chmod(slavePath_.c_str(), 0666);
}

TtyState::TtyState(int fd) {
    ::tcgetattr(fd, &tio);
    ::ioctl(fd, TIOCGEXCL, &exclusive);
}

bool TtyState::operator==(const TtyState& o) const {
    return tio.c_iflag == o.tio.c_iflag && tio.c_oflag == o.tio.c_oflag &&
           tio.c_cflag == o.tio.c_cflag && tio.c_lflag == o.tio.c_lflag &&
           std::memcmp(tio.c_cc, o.tio.c_cc, sizeof tio.c_cc) == 0 && exclusive == o.exclusive;
}

bool RunStation(Station& station, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + timeout;
    auto checkDue = steady_clock::time_point::max();
    auto armCheck = [&] {
        const int ms = station.WatchTimeoutMs();
        // A negative time from the station means no limit, kept as the farthest time point.
        checkDue = ms < 0 ? steady_clock::time_point::max()
                          : steady_clock::now() + std::chrono::milliseconds(ms);
    };
    armCheck();
    for (;;) {
        // Ticks at least once, then for about 4 ms at most while bytes wait, so a steady stream
        // can't keep the loop from `done` and the deadline.
        const auto run = steady_clock::now() + std::chrono::milliseconds(4);
        do {
            station.ReceiveTick();
        } while (station.BytesWaiting() > 0 && steady_clock::now() < run);
        station.EndWakeUp();
        // Asked only once no bytes wait, so what arrived before the loss is taken in first. The
        // descriptors and time limit may have changed, hence the fresh start of the loop.
        if (station.BytesWaiting() == 0 && station.CheckPortLost()) {
            armCheck();
            continue;
        }
        if (done()) return true;
        const auto now = steady_clock::now();
        if (now > deadline) return false;

        std::vector<pollfd> fds;
        if (station.PortDescriptor() >= 0 && station.BytesWaiting() == 0) {
            fds.push_back({station.PortDescriptor(), POLLIN, 0});
        }
        // 1 when the port is in the list, otherwise 0; the scan after the poll starts here so that
        // port data alone doesn't set off CheckPort.
        const std::size_t firstWatch = fds.size();
        for (const int fd : station.WatchDescriptors()) fds.push_back({fd, POLLIN, 0});
        // A short wait at most, so `done` is looked at often.
        auto wait = std::chrono::milliseconds(20);
        // A check due in 7 ms cuts the wait from 20 to 7; one already overdue gives 0, never a
        // negative number, which poll would take as no limit.
        if (checkDue != steady_clock::time_point::max()) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::max(checkDue - now, steady_clock::duration::zero())));
        }
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        bool watchSaid = false;
        for (std::size_t i = firstWatch; i < fds.size(); ++i) watchSaid |= fds[i].revents != 0;
        if (watchSaid || steady_clock::now() >= checkDue) {
            station.CheckPort();
            armCheck();
        }
    }
}

bool PumpUntil(SerialPort& port, const std::function<void()>& tick,
               const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        tick();
        // Looked at before the deadline, so a tick that succeeds late still counts, and even a
        // zero timeout gets one tick.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        const int fd = port.ComDescriptor();
        if (port.ComInCount() == 0 && fd >= 0) {
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, 2);
        }
    }
}

}  // namespace tallyport::testing
