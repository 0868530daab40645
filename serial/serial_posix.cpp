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

namespace {

// The open port's descriptor, -1 when none is open.
int g_hComm = -1;

// What ComSendWhole's last piece left for the driver to take.
std::string g_txRest;

// Received bytes not yet taken by ComRead: a ring of kRxQueueSize bytes.
struct RxQueue {
    unsigned char bytes[kRxQueueSize];
    std::uint32_t head = 0;   // next byte to take
    std::uint32_t count = 0;  // bytes held
    bool drained = false;     // the last top-up took all the kernel held

    void Clear() {
        head = count = 0;
        drained = false;
    }

    // Reads what the kernel holds into the free space, at most two reads.
    void TopUp(int fd) {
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

    std::uint32_t Take(unsigned char* out, std::uint32_t want) {
        const std::uint32_t n = std::min(want, count);
        const std::uint32_t first = std::min(n, kRxQueueSize - head);
        std::memcpy(out, bytes + head, first);
        std::memcpy(out + first, bytes, n - first);
        Skip(n);
        return n;
    }

    // The bytes from the head on that lie in one piece.
    std::uint32_t Contiguous() const { return std::min(count, kRxQueueSize - head); }

    void Skip(std::uint32_t n) {
        n = std::min(n, count);
        head = (head + n) % kRxQueueSize;
        count -= n;
    }
};

RxQueue g_rxQueue;

// The line settings the tty had before we opened it, put back at close as a
// well-behaved terminal program does.
termios g_savedTermios{};
bool g_haveSavedTermios = false;
// TIOCEXCL was set by this process and is to be cleared at close.
bool g_madeExclusive = false;

// The shared lock file of the open port, and where such files go.
LockFile g_lockFile;
std::string g_lockFolder;

ComError g_lastError;
// The open port as the operator knows it, for the reasons of later failures.
std::string g_deviceName;

ComResult Fail(int code, std::string reason) {
    g_lastError.device = g_deviceName;
    g_lastError.code = code;
    g_lastError.reason = std::move(reason);
    return ComResult::kFailed;
}

ComResult FailWithErrno() {
    const int code = errno;
    return Fail(code, std::strerror(code));
}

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

ComResult FailForeign(const struct stat& st) {
    return Fail(0, "a pseudo-terminal of another user (uid " + std::to_string(st.st_uid) + ")");
}

// Refuses, before anything is locked or opened, a pseudo-terminal that is
// not the station's user's.
bool MayOpen(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && ForeignPseudoTerminal(st)) {
        FailForeign(st);
        return false;
    }
    return true;
}

// Opens a device that is a terminal, and nothing else: a link to a file, a
// FIFO or /dev/null is refused before it is read as an instrument. -1, with
// the reason kept, when it cannot be opened.
int OpenTerminal(const std::string& device) {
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
            FailForeign(opened);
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

}  // namespace

const ComError& ComLastError() {
    return g_lastError;
}

void ComSetLockFolder(const std::string& folder) {
    g_lockFolder = folder;
}

ComResult ComOpen(int port, std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                  std::uint8_t stopBits) {
    g_hComm = -1;
    g_rxQueue.Clear();
    const std::string device = platform::PortDevicePath(port);
    g_deviceName = device.empty() ? "COM" + std::to_string(port) : NameForReports(device);
    if (device.empty()) return Fail(0, "no such port");
    if (!MayOpen(device)) return ComResult::kFailed;

    // Before the open: opening a tty can already change its lines.
    std::string holder;
    const std::string lockFolder = g_lockFolder.empty() ? SystemLockFolder() : g_lockFolder;
    if (g_lockFile.Take(lockFolder, device, holder) == LockFile::Result::Held) {
        return Fail(EBUSY, "locked by " + holder);
    }
    const int fd = OpenTerminal(device);
    if (fd < 0) {
        g_lockFile.Drop();
        return ComResult::kFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        g_lockFile.Drop();
        ::close(fd);
        return Fail(EBUSY, "in use by another program");
    }
    g_haveSavedTermios = ::tcgetattr(fd, &g_savedTermios) == 0;
    // The kernel's exclusive flag lives as long as the tty does. A device's
    // tty ends with its last descriptor, which dies with this process
    // however it ends. A pseudo-terminal's lives on while its other end is
    // open: left by a killed station, the flag would refuse every later
    // open but root's. There the flock and the lock file, which die with
    // their holder, keep other stations out.
    g_madeExclusive = !IsPseudoTerminal(fd) && ::ioctl(fd, TIOCEXCL) == 0;
    g_hComm = fd;
    return ComSetState(baud, parity, dataBits, stopBits);
}

ComResult ComSetState(std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                      std::uint8_t stopBits) {
    if (g_hComm < 0) return Fail(EBADF, "no port open");
    termios tio{};
    if (::tcgetattr(g_hComm, &tio) != 0) return FailWithErrno();
    termios asked = tio;
    if (!BuildTermios(asked, baud, parity, dataBits, stopBits)) {
        return Fail(EINVAL, "no line speed of " + std::to_string(baud) + " bit/s");
    }
    if (::tcsetattr(g_hComm, TCSANOW, &asked) != 0) {
        const int code = errno;
        // A pseudo-terminal carries bytes, not bits, and keeps eight data
        // bits whatever it is asked; what it can take of the rest, it takes.
        const bool retry = dataBits != 8 && IsPseudoTerminal(g_hComm) &&
                           BuildTermios(tio, baud, parity, 8, stopBits);
        if (!retry || ::tcsetattr(g_hComm, TCSANOW, &tio) != 0) {
            return Fail(code, std::string("line settings: ") + std::strerror(code));
        }
    }
    // DTR and RTS inactive. A device without modem lines (a pseudo-terminal)
    // refuses this, which is no fault of the line.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(g_hComm, TIOCMBIC, &lines);
    return ComResult::kOk;
}

bool ComClose() {
    if (g_hComm < 0) return false;
    // Exclusivity and line settings belong to the tty, not to this
    // descriptor: left as we set them, the next program to open the tty, or
    // the next station, would find the port refused or changed.
    if (g_haveSavedTermios) ::tcsetattr(g_hComm, TCSANOW, &g_savedTermios);
    g_haveSavedTermios = false;
    if (g_madeExclusive) ::ioctl(g_hComm, TIOCNXCL);
    g_madeExclusive = false;
    // The lock goes first: once closed, a pseudo-terminal's number may pass
    // at once to a new terminal, which our lock would then seem to hold.
    g_lockFile.Drop();
    const int rc = ::close(g_hComm);
    // Forget the number: the system hands it out again at the next open of
    // anything, and polls must not read from whatever that is.
    g_hComm = -1;
    g_rxQueue.Clear();
    g_txRest.clear();
    return rc == 0;
}

std::uint32_t ComInCount() {
    // Below this the kernel is asked for more; above it the queue alone
    // answers, sparing a system call for every byte of a burst. The kernel's
    // own buffer holds far more than the pump takes between two top-ups.
    // Once a top-up has found the kernel empty, the queue is served to its
    // end before the kernel is asked again: a few lines cost one read for
    // them and one to find nothing more, not one for every byte.
    constexpr std::uint32_t kTopUpBelow = 4096;
    const RxQueue& q = g_rxQueue;
    if (g_hComm >= 0 && (q.count == 0 || (q.count < kTopUpBelow && !q.drained))) {
        g_rxQueue.TopUp(g_hComm);
    }
    return g_rxQueue.count;
}

std::uint32_t ComRead(void* buf, std::int32_t len) {
    if (len <= 0) return 0;
    if (g_rxQueue.count == 0 && g_hComm >= 0) g_rxQueue.TopUp(g_hComm);
    return g_rxQueue.Take(static_cast<unsigned char*>(buf), static_cast<std::uint32_t>(len));
}

std::uint32_t ComPeek(const unsigned char** bytes) {
    if (g_rxQueue.count == 0 && g_hComm >= 0) g_rxQueue.TopUp(g_hComm);
    *bytes = g_rxQueue.bytes + g_rxQueue.head;
    return g_rxQueue.Contiguous();
}

void ComSkip(std::uint32_t len) {
    g_rxQueue.Skip(len);
}

bool ComWrite(const void* data, std::int32_t len) {
    if (g_hComm < 0 || len < 0) return false;
    const char* p = static_cast<const char*>(data);
    std::uint32_t left = static_cast<std::uint32_t>(len);
    while (left > 0) {
        const ssize_t n = ::write(g_hComm, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The output queue is full: wait for room, but never for long.
            pollfd pfd{g_hComm, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::uint32_t>(n);
    }
    return true;
}

namespace {

// Writes what `bytes` holds without waiting; true when all of it went.
// What went is taken off the front.
bool WriteSome(std::string& bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(g_hComm, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

// Bytes the driver holds for sending, or no room in it at all.
bool OutputBusy() {
    int queued = 0;
    if (::ioctl(g_hComm, TIOCOUTQ, &queued) == 0 && queued > 0) return true;
    pollfd pfd{g_hComm, POLLOUT, 0};
    return ::poll(&pfd, 1, 0) >= 0 && (pfd.revents & POLLOUT) == 0;
}

}  // namespace

SendResult ComSendWhole(const void* data, std::int32_t len) {
    if (g_hComm < 0 || len < 0) return SendResult::kFailed;
    if (!g_txRest.empty() && !WriteSome(g_txRest)) {
        return errno == EAGAIN ? SendResult::kBusy : SendResult::kFailed;
    }
    if (OutputBusy()) return SendResult::kBusy;
    g_txRest.assign(static_cast<const char*>(data), static_cast<std::size_t>(len));
    const std::size_t whole = g_txRest.size();
    if (WriteSome(g_txRest)) return SendResult::kSent;
    const bool full = errno == EAGAIN;
    if (full && g_txRest.size() < whole) return SendResult::kSent;  // the rest follows
    g_txRest.clear();
    return full ? SendResult::kBusy : SendResult::kFailed;
}

bool ComPurgeRx() {
    g_rxQueue.Clear();
    if (g_hComm < 0) return false;
    return ::tcflush(g_hComm, TCIFLUSH) == 0;
}

int ComDescriptor() {
    return g_hComm;
}

bool ComHungUp() {
    if (g_hComm < 0) return false;
    pollfd pfd{g_hComm, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace tallyport
