#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/slots.h"

namespace tallyport::platform {
namespace {

// The markers' folder must be ours alone: anyone else able to write there
// could hold our slots or swap the files.
Failure CheckPrivateFolder(const std::string& dir) {
    MakeFolders(dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {nullptr, errno, dir};
    if (S_ISLNK(st.st_mode)) return {nullptr, 0, dir, "is a link"};
    if (!S_ISDIR(st.st_mode)) return {nullptr, 0, dir, "is not a folder"};
    if (st.st_uid != ::geteuid()) return {nullptr, 0, dir, "belongs to another user"};
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    return {};
}

// The held lock of one slot's marker in `fd`; -1 when another process
// holds it, or -1 and a failure when the marker could not be tried at all
// (no descriptor left, say): that is no sign of a taken slot.
Failure TryLock(const std::string& dir, const std::string& prefix, int slot, int& fd) {
    const std::string path = dir + "/" + prefix + std::to_string(slot);
    fd = -1;
    const Failure status = TryLockFile(path, fd);
    // Said without the step: the marker is the folder's, its lock is all.
    return status.ok() ? Failure() : Failure{nullptr, status.code, path};
}

}  // namespace

SlotClaim ClaimLowestSlot(const std::string& dir, const std::string& prefix, int count) {
    SlotClaim claim;
    Failure failed = CheckPrivateFolder(dir);
    for (int slot = 0; slot < count && failed.ok(); ++slot) {
        failed = TryLock(dir, prefix, slot, claim.fd);
        if (claim.fd >= 0) {
            claim.slot = slot;
            return claim;
        }
    }
    claim.failure = failed;
    return claim;
}

SlotClaim ClaimSlot(const std::string& dir, const std::string& prefix, int slot) {
    SlotClaim claim;
    Failure failed = CheckPrivateFolder(dir);
    if (failed.ok()) failed = TryLock(dir, prefix, slot, claim.fd);
    if (claim.fd >= 0) claim.slot = slot;
    claim.failure = failed;
    return claim;
}

namespace {

// "pid=1234 port=3 device=/dev/ttyUSB0": one line, the device last since
// only it may hold blanks.
bool ParseUse(const std::string& text, SlotUse& use) {
    int consumed = 0;
    if (std::sscanf(text.c_str(), "pid=%d port=%d device=%n", &use.pid, &use.port, &consumed) < 2 ||
        consumed == 0) {
        return false;
    }
    use.device = text.substr(static_cast<std::size_t>(consumed));
    while (!use.device.empty() && use.device.back() == '\n') use.device.pop_back();
    return use.pid > 0;
}

bool Running(int pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

// Written in place and cut to its length: the marker is held, so no other
// writer races it, and a reader at worst sees a note being replaced.
void NoteSlotUse(int fd, int port, const std::string& device) {
    if (fd < 0) return;
    const std::string text = "pid=" + std::to_string(::getpid()) + " port=" + std::to_string(port) +
                             " device=" + device + "\n";
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(text.size()));
    }
}

void ClearSlotUse(int fd) {
    if (fd >= 0) [[maybe_unused]]
        const int cut = ::ftruncate(fd, 0);
}

std::vector<SlotUse> ReadSlotUses(const std::string& dir, const std::string& prefix, int count) {
    std::vector<SlotUse> uses;
    const std::string stem = dir + "/" + prefix;
    for (int slot = 0; slot < count; ++slot) {
        const std::string path = stem + std::to_string(slot);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        char text[512];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        SlotUse use;
        use.slot = slot;
        if (n > 0 && ParseUse(std::string(text, static_cast<std::size_t>(n)), use) &&
            Running(use.pid)) {
            uses.push_back(std::move(use));
        }
    }
    return uses;
}

}  // namespace tallyport::platform
