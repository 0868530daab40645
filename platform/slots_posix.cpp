#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/slots.h"

namespace tallyport::platform {
namespace {

// The markers' folder must be ours alone: anyone else able to write there
// could hold our slots or swap the files.
std::string CheckPrivateFolder(const std::string& dir) {
    MakeFolders(dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return dir + ": is a link";
    if (!S_ISDIR(st.st_mode)) return dir + ": is not a folder";
    if (st.st_uid != ::geteuid()) return dir + ": belongs to another user";
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    return {};
}

// The held lock of one slot's marker; -1 when another process holds it, or
// -1 with `error` set when the marker could not be tried at all (no
// descriptor left, say): that is no sign of a taken slot.
int TryLock(const std::string& dir, const std::string& prefix, int slot, std::string& error) {
    const std::string path = dir + "/" + prefix + std::to_string(slot);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) error = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
}

}  // namespace

SlotClaim ClaimLowestSlot(const std::string& dir, const std::string& prefix, int count) {
    SlotClaim claim;
    claim.error = CheckPrivateFolder(dir);
    if (!claim.error.empty()) return claim;
    for (int slot = 0; slot < count && claim.error.empty(); ++slot) {
        claim.fd = TryLock(dir, prefix, slot, claim.error);
        if (claim.fd >= 0) {
            claim.slot = slot;
            return claim;
        }
    }
    return claim;
}

SlotClaim ClaimSlot(const std::string& dir, const std::string& prefix, int slot) {
    SlotClaim claim;
    claim.error = CheckPrivateFolder(dir);
    if (!claim.error.empty()) return claim;
    claim.fd = TryLock(dir, prefix, slot, claim.error);
    if (claim.fd >= 0) claim.slot = slot;
    return claim;
}

}  // namespace tallyport::platform
