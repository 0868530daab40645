#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/lock_files.h"

namespace tallyport {
namespace {

// The owner named by a lock file: its process id; 0 when the file names
// none or cannot be read, so no one can tell whether it is stale; -1 when
// it has gone meanwhile.
long LockOwner(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? -1 : 0;
    char text[64] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n < 0) return -1;
    if (n == sizeof(int)) {  // the old binary form
        int pid;
        std::memcpy(&pid, text, sizeof pid);
        return pid > 0 ? pid : 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > INT_MAX) return 0;
    return pid;
}

bool Running(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Writes our process id into a file of its own beside the lock, so the
// lock appears whole or not at all when it is linked into place.
std::string WriteTemporary(const std::string& folder) {
    const std::string path = folder + "/LTMP." + std::to_string(::getpid());
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return {};
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
    const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    // The folder's umask must not hide the lock from other users' programs.
    ::fchmod(fd, 0644);
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

}  // namespace

long LockHolder(const std::string& folder, const std::string& device) {
    char real[PATH_MAX];
    if (::realpath(device.c_str(), real) == nullptr) return 0;
    const char* base = std::strrchr(real, '/');
    const long owner = LockOwner(folder + "/LCK.." + (base != nullptr ? base + 1 : real));
    return owner > 0 && Running(owner) ? owner : 0;
}

std::string SystemLockFolder() {
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock";
    return "/var/lock";
}

LockFile::Result LockFile::Take(const std::string& folder, const std::string& device,
                                std::string& holder) {
    Drop();
    char real[PATH_MAX];
    if (::realpath(device.c_str(), real) == nullptr) return Result::Skipped;
    const char* base = std::strrchr(real, '/');
    const std::string lock = folder + "/LCK.." + (base != nullptr ? base + 1 : real);

    const std::string temporary = WriteTemporary(folder);
    if (temporary.empty()) return Result::Skipped;
    Result result = Result::Skipped;
    // Twice at most: once more after removing a stale lock.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::link(temporary.c_str(), lock.c_str()) == 0) {
            path_ = lock;
            result = Result::Taken;
            break;
        }
        if (errno != EEXIST) break;
        const long owner = LockOwner(lock);
        if (owner == ::getpid()) {  // left by this process: still ours
            path_ = lock;
            result = Result::Taken;
            break;
        }
        if (owner == 0 || (owner > 0 && Running(owner))) {
            holder = (owner > 0 ? "process " + std::to_string(owner) : std::string("a lock file")) +
                     " (" + lock + ")";
            result = Result::Held;
            break;
        }
        if (owner > 0) ::unlink(lock.c_str());
    }
    ::unlink(temporary.c_str());
    return result;
}

void LockFile::Drop() {
    if (path_.empty()) return;
    if (LockOwner(path_) == ::getpid()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace tallyport
