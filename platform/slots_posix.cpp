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

}  // namespace

SlotClaim ClaimLowestSlot(const std::string& dir, const std::string& prefix, int count) {
    SlotClaim claim;
    claim.error = CheckPrivateFolder(dir);
    if (!claim.error.empty()) return claim;
    for (int slot = 0; slot < count; ++slot) {
        const std::string path = dir + "/" + prefix + std::to_string(slot);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            claim.slot = slot;
            claim.fd = fd;
            return claim;
        }
        ::close(fd);
    }
    return claim;
}

}  // namespace tallyport::platform
