// The serial layer on POSIX terminals.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/devices.h"
#include "platform/paths.h"
#include "serial/lock_files.h"
#include "serial/serial.h"
#include "serial/termios_settings.h"

namespace tallyport {

void SerialPort::RxQueue::TopUp(int fd) {
    drained = true;
    for (int i = 0; i < 2 && count < kRxQueueSize; ++i) {
        const std::uint32_t tail = (head + count) % kRxQueueSize;
        const std::uint32_t room = std::min(kRxQueueSize - count, kRxQueueSize - tail);
        ssize_t n;
        do {
            n = ::read(fd, bytes + tail, room);
        } while (n < 0 && errno == EINTR);
        // Nothing waiting (0 in raw mode, or EAGAIN), the line hung up
        // (0, EIO) or another failure: what is queued is all there is.
        if (n <= 0) return;
        count += static_cast<std::uint32_t>(n);
        if (static_cast<std::uint32_t>(n) < room) return;
    }
    drained = count < kRxQueueSize;
}

std::uint32_t SerialPort::RxQueue::Take(unsigned char* out, std::uint32_t want) {
    const std::uint32_t n = std::min(want, count);
    const std::uint32_t first = std::min(n, kRxQueueSize - head);
    std::memcpy(out, bytes + head, first);
    std::memcpy(out + first, bytes, n - first);
    Skip(n);
    return n;
}

std::uint32_t SerialPort::RxQueue::Contiguous() const {
    return std::min(count, kRxQueueSize - head);
}

void SerialPort::RxQueue::Skip(std::uint32_t n) {
    n = std::min(n, count);
    head = (head + n) % kRxQueueSize;
    count -= n;
}

ComResult SerialPort::Fail(int code, std::string words, const char* step) {
    lastError_ = {step, code, deviceName_, std::move(words)};
    return ComResult::kFailed;
}

// The system's own words for errno.
ComResult SerialPort::FailWithErrno() {
    return Fail(errno, {});
}

namespace {

// The name to report for `path`: what the link points at, which is the
// device the operator chose, else the path itself.
std::string NameForReports(const std::string& path) {
    std::string target = platform::LinkTarget(path);
    return target.empty() ? path : target;
}

bool IsPseudoTerminal(int fd) {
    return platform::IsPseudoTerminal(platform::DeviceOf(fd));
}

// A pseudo-terminal belongs to whoever made it: a simulator's, or a login's
// terminal once the number has been handed on. Only the station's user's
// own is a port; anyone else's would be switched to raw mode and what its
// user types filed. Root is held to the same rule: its station opens only
// root's.
bool ForeignPseudoTerminal(const struct stat& st) {
    return S_ISCHR(st.st_mode) && platform::IsPseudoTerminal(st.st_rdev) &&
           st.st_uid != ::geteuid();
}

std::string ForeignReason(const struct stat& st) {
    return "a pseudo-terminal of another user (uid " + std::to_string(st.st_uid) + ")";
}

}  // namespace

// Refuses, before anything is locked or opened, a pseudo-terminal that is
// not the station's user's.
bool SerialPort::MayOpen(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && ForeignPseudoTerminal(st)) {
        Fail(0, ForeignReason(st));
        return false;
    }
    return true;
}

// Opens a device that is a terminal, and nothing else: a link to a file, a
// FIFO or /dev/null is refused before it is read as an instrument. -1, with
// the reason kept, when it cannot be opened.
int SerialPort::OpenTerminal(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        FailWithErrno();
        return -1;
    }
    int fd = -1;
    if (S_ISCHR(st.st_mode)) {
        do {
            fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            FailWithErrno();
            return -1;
        }
        // The node may have been handed on between the look and the open.
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && ForeignPseudoTerminal(opened)) {
            ::close(fd);
            Fail(0, ForeignReason(opened));
            return -1;
        }
        // A pseudo-terminal that is a session's terminal is a login's or a
        // terminal window's (its number handed on by chance), never an
        // instrument's: its user's typing would be filed.
        if (S_ISCHR(opened.st_mode) && platform::IsPseudoTerminal(opened.st_rdev)) {
            if (const int pid = platform::ProcessWithTerminal(opened.st_rdev)) {
                ::close(fd);
                Fail(0, "the terminal of a session (process " + std::to_string(pid) + ")");
                return -1;
            }
        }
        if (::isatty(fd)) return fd;
        ::close(fd);
    }
    Fail(0, "not a terminal");
    return -1;
}

ComResult SerialPort::ComOpen(int port, std::uint32_t baud, std::uint8_t parity,
                              std::uint8_t dataBits, std::uint8_t stopBits) {
    fd_ = -1;
    rx_.Clear();
    const std::string device = platform::PortDevicePath(port);
    deviceName_ = device.empty() ? "COM" + std::to_string(port) : NameForReports(device);
    if (device.empty()) return Fail(0, "no such port");
    if (!MayOpen(device)) return ComResult::kFailed;

    // Before the open: opening a tty can already change its lines.
    std::string holder;
    const std::string lockFolder = lockFolder_.empty() ? SystemLockFolder() : lockFolder_;
    if (lockFile_.Take(lockFolder, device, holder) == LockFile::Result::Held) {
        return Fail(EBUSY, "locked by " + holder);
    }
    const int fd = OpenTerminal(device);
    if (fd < 0) {
        lockFile_.Drop();
        return ComResult::kFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        lockFile_.Drop();
        ::close(fd);
        return Fail(EBUSY, "in use by another program");
    }
    haveSavedTermios_ = ::tcgetattr(fd, &savedTermios_) == 0;
    // The kernel's exclusive flag lives as long as the tty does. A device's
    // tty ends with its last descriptor, which dies with this process
    // however it ends. A pseudo-terminal's lives on while its other end is
    // open: left by a killed station, the flag would refuse every later
    // open but root's. There the flock and the lock file, which die with
    // their holder, keep other stations out.
    madeExclusive_ = !IsPseudoTerminal(fd) && ::ioctl(fd, TIOCEXCL) == 0;
    fd_ = fd;
    return ComSetState(baud, parity, dataBits, stopBits);
}

ComResult SerialPort::ComSetState(std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                                  std::uint8_t stopBits) {
    if (fd_ < 0) return Fail(EBADF, "no port open");
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return FailWithErrno();
    termios asked = tio;
    if (!BuildTermios(asked, baud, parity, dataBits, stopBits)) {
        return Fail(EINVAL, "no line speed of " + std::to_string(baud) + " bit/s");
    }
    if (::tcsetattr(fd_, TCSANOW, &asked) != 0) {
        const int code = errno;
        // A pseudo-terminal carries bytes, not bits, and keeps eight data
        // bits whatever it is asked; what it can take of the rest, it takes.
        const bool retry =
            dataBits != 8 && IsPseudoTerminal(fd_) && BuildTermios(tio, baud, parity, 8, stopBits);
        if (!retry || ::tcsetattr(fd_, TCSANOW, &tio) != 0) {
            return Fail(code, {}, "line settings");
        }
    }
    // DTR and RTS inactive. A device without modem lines (a pseudo-terminal)
    // refuses this, which is no fault of the line.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd_, TIOCMBIC, &lines);
    return ComResult::kOk;
}

bool SerialPort::ComClose() {
    if (fd_ < 0) return false;
    // Exclusivity and line settings belong to the tty, not to this
    // descriptor: left as we set them, the next program to open the tty, or
    // the next station, would find the port refused or changed.
    if (haveSavedTermios_) ::tcsetattr(fd_, TCSANOW, &savedTermios_);
    haveSavedTermios_ = false;
    if (madeExclusive_) ::ioctl(fd_, TIOCNXCL);
    madeExclusive_ = false;
    // The lock goes first: once closed, a pseudo-terminal's number may pass
    // at once to a new terminal, which our lock would then seem to hold.
    lockFile_.Drop();
    const int rc = ::close(fd_);
    // Forget the number: the system hands it out again at the next open of
    // anything, and polls must not read from whatever that is.
    fd_ = -1;
    rx_.Clear();
    txRest_.clear();
    return rc == 0;
}

std::uint32_t SerialPort::ComInCount() {
    // Below this the kernel is asked for more; above it the queue alone
    // answers, sparing a system call for every byte of a burst. The kernel's
    // own buffer holds far more than the pump takes between two top-ups.
    // Once a top-up has found the kernel empty, the queue is served to its
    // end before the kernel is asked again: a few lines cost one read for
    // them and one to find nothing more, not one for every byte.
    constexpr std::uint32_t kTopUpBelow = 4096;
    const RxQueue& q = rx_;
    if (fd_ >= 0 && (q.count == 0 || (q.count < kTopUpBelow && !q.drained))) {
        rx_.TopUp(fd_);
    }
    return rx_.count;
}

std::uint32_t SerialPort::ComRead(void* buf, std::int32_t len) {
    if (len <= 0) return 0;
    if (rx_.count == 0 && fd_ >= 0) rx_.TopUp(fd_);
    return rx_.Take(static_cast<unsigned char*>(buf), static_cast<std::uint32_t>(len));
}

std::uint32_t SerialPort::ComPeek(const unsigned char** bytes) {
    if (rx_.count == 0 && fd_ >= 0) rx_.TopUp(fd_);
    *bytes = rx_.bytes + rx_.head;
    return rx_.Contiguous();
}

bool SerialPort::ComWrite(const void* data, std::int32_t len) {
    if (fd_ < 0 || len < 0) return false;
    const char* p = static_cast<const char*>(data);
    std::uint32_t left = static_cast<std::uint32_t>(len);
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The output queue is full: wait for room, but never for long.
            pollfd pfd{fd_, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::uint32_t>(n);
    }
    return true;
}

// Writes what `bytes` holds without waiting; true when all of it went.
// What went is taken off the front.
bool SerialPort::WriteSome(std::string& bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

// Bytes the driver holds for sending, or no room in it at all.
bool SerialPort::OutputBusy() const {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) return true;
    pollfd pfd{fd_, POLLOUT, 0};
    return ::poll(&pfd, 1, 0) >= 0 && (pfd.revents & POLLOUT) == 0;
}

SendResult SerialPort::ComSendWhole(const void* data, std::int32_t len) {
    if (fd_ < 0 || len < 0) return SendResult::kFailed;
    if (!txRest_.empty() && !WriteSome(txRest_)) {
        return errno == EAGAIN ? SendResult::kBusy : SendResult::kFailed;
    }
    if (OutputBusy()) return SendResult::kBusy;
    txRest_.assign(static_cast<const char*>(data), static_cast<std::size_t>(len));
    const std::size_t whole = txRest_.size();
    if (WriteSome(txRest_)) return SendResult::kSent;
    const bool full = errno == EAGAIN;
    if (full && txRest_.size() < whole) return SendResult::kSent;  // the rest follows
    txRest_.clear();
    return full ? SendResult::kBusy : SendResult::kFailed;
}

bool SerialPort::ComPurgeRx() {
    rx_.Clear();
    if (fd_ < 0) return false;
    return ::tcflush(fd_, TCIFLUSH) == 0;
}

bool SerialPort::ComHungUp() const {
    if (fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace tallyport
