#include <dirent.h>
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
    // Not blocking: another user may have planted a FIFO under the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    // A folder this user may not search shows no lock, as a missing one.
    if (fd < 0) return errno == ENOENT || ::lstat(path.c_str(), &st) != 0 ? -1 : 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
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

// Whether `st` is `device`: a character device by its number, which every
// node of it shares; anything else by its inode.
bool SameDevice(const struct stat& st, const struct stat& device) {
    if (S_ISCHR(device.st_mode)) return S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev;
    return st.st_dev == device.st_dev && st.st_ino == device.st_ino;
}

// Whether running process `pid` has `device` open. Where its descriptors
// cannot be read (another user's process) no one here can tell, and what
// may be a holder's lock is not taken from it.
bool HasOpen(long pid, const struct stat& device) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) return errno != ENOENT || Running(pid);
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        const std::string fd = folder + "/" + entry->d_name;
        if (::stat(fd.c_str(), &st) == 0 && SameDevice(st, device)) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Whether the lock naming `owner` still holds `device`. A number the
// system has handed on to an unrelated process holds nothing.
bool Holds(long owner, const struct stat& device) {
    return owner > 0 && Running(owner) && HasOpen(owner, device);
}

// The lock file of `real` (a device's path, links followed) in `folder`.
std::string LockPath(const std::string& folder, const char* real) {
    const char* base = std::strrchr(real, '/');
    return folder + "/LCK.." + (base != nullptr ? base + 1 : real);
}

// Writes our process id into a file of its own beside the lock, so the
// lock appears whole or not at all when it is linked into place. The file
// is new and its name not foretold: in a shared folder another user could
// have planted a FIFO or a file of theirs under "LTMP." and our number.
std::string WriteTemporary(const std::string& folder) {
    std::string path = folder + "/LTMP." + std::to_string(::getpid()) + ".XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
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

// The folder a test has chosen for its stations' locks, or "". Only one
// that no other user can write to: there, no one else could plant a lock
// that shuts the station out, nor remove the station's. A set-id program
// takes none from its caller.
std::string ChosenLockFolder() {
    const char* value = ::secure_getenv("TALLYPORT_LOCK_FOLDER");
    if (value == nullptr || value[0] != '/') return {};
    struct stat st {};
    if (::lstat(value, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return {};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
    return value;
}

// Whether the lock at `lock` holds `device` for another process, and if
// so `holder` says whose it is.
bool HeldByOther(const std::string& lock, const struct stat& device, std::string& holder) {
    const long owner = LockOwner(lock);
    if (owner < 0 || owner == ::getpid() || (owner > 0 && !Holds(owner, device))) return false;
    holder = (owner > 0 ? "process " + std::to_string(owner) : std::string("a lock file")) + " (" +
             lock + ")";
    return true;
}

}  // namespace

long LockHolder(const std::string& folder, const std::string& device) {
    char real[PATH_MAX];
    struct stat st {};
    if (::realpath(device.c_str(), real) == nullptr || ::stat(real, &st) != 0) return 0;
    const long owner = LockOwner(LockPath(folder, real));
    return Holds(owner, st) ? owner : 0;
}

std::string SystemLockFolder() {
    if (std::string chosen = ChosenLockFolder(); !chosen.empty()) return chosen;
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock";
    return "/var/lock";
}

LockFile::Result LockFile::Take(const std::string& folder, const std::string& device,
                                std::string& holder) {
    Drop();
    char real[PATH_MAX];
    struct stat st {};
    if (::realpath(device.c_str(), real) == nullptr || ::stat(real, &st) != 0) {
        return Result::Skipped;
    }
    const std::string lock = LockPath(folder, real);

    const std::string temporary = WriteTemporary(folder);
    // A folder that takes no file of ours, full or shut, may still hold
    // another program's lock.
    if (temporary.empty()) return HeldByOther(lock, st, holder) ? Result::Held : Result::Skipped;
    // Held before the lock appears: another station that looks in between
    // finds the device open here, not a stale lock.
    mark_ = ::open(real, O_PATH | O_CLOEXEC);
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
        if (HeldByOther(lock, st, holder)) {
            result = Result::Held;
            break;
        }
        if (owner > 0) ::unlink(lock.c_str());
    }
    ::unlink(temporary.c_str());
    if (result != Result::Taken) Drop();
    return result;
}

void LockFile::Drop() {
    if (!path_.empty() && LockOwner(path_) == ::getpid()) ::unlink(path_.c_str());
    path_.clear();
    if (mark_ >= 0) ::close(mark_);
    mark_ = -1;
}

}  // namespace tallyport
