// The file side of the settings file: locked, atomic read-modify-write.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/profile.h"

namespace tallyport::platform {
namespace {

// O_NONBLOCK: a FIFO under the name must not hold the station at its start.
// A file past kMaxProfileBytes is not read at all: a huge or sparse one
// would take the memory and the time of the whole station.
// `flags` may add O_NOFOLLOW; `mode`, when given, gets the file's
// permissions.
Failure ReadWhole(const std::string& path, std::string& out, int flags = 0,
                  mode_t* mode = nullptr) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
    if (fd < 0) return {"open", errno};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {"open", kNotRegularFile};
    }
    if (mode != nullptr) *mode = st.st_mode & 07777;
    Failure status;
    if (st.st_size > static_cast<off_t>(kMaxProfileBytes)) status = {"read", kTooLarge};
    char buf[65536];
    ssize_t n = 0;
    while (status.ok() && (n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno != EINTR) status = {"read", errno};
        if (n <= 0) continue;
        out.append(buf, static_cast<std::size_t>(n));
        // It may grow while it is read.
        if (out.size() > kMaxProfileBytes) status = {"read", kTooLarge};
    }
    ::close(fd);
    if (!status.ok()) out.clear();
    return status;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// No user but this one and root can put something else under a name in
// `folder`.
bool OnlyOursCanWrite(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file a link may lead to: this user's or root's, where only they can
// replace it (or, missing, create it).
bool SafeLinkTarget(const std::string& target, const struct stat* st) {
    if (st != nullptr && st->st_uid != ::geteuid() && st->st_uid != 0) return false;
    return OnlyOursCanWrite(FolderOf(target));
}

// The file that writes to `path` must replace: `path` itself, or the end of
// the chain of links standing under its name (which need not exist yet).
// Another user able to swap a link of the chain, or the file at its end,
// could have a close rewrite any file of ours: such a chain is refused.
Failure FileToReplace(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        const bool exists = ::lstat(target.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) return {"open", errno};
        if (!exists || !S_ISLNK(st.st_mode)) {
            if (hops > 0 && !SafeLinkTarget(target, exists ? &st : nullptr)) {
                return {"link", kUnsafeLink};
            }
            return {};
        }
        if (!OnlyOursCanWrite(FolderOf(target))) return {"link", kUnsafeLink};
        char dest[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), dest, sizeof dest);
        if (n < 0) return {"open", errno};
        if (n == static_cast<ssize_t>(sizeof dest)) return {"open", ENAMETOOLONG};
        std::string next(dest, static_cast<std::size_t>(n));
        if (next.front() != '/') next.insert(0, FolderOf(target) + "/");
        target = std::move(next);
    }
    return {"open", ELOOP};
}

// Who may replace the settings file (a writer needs its folder, for the
// temporary file and the rename) may take its lock, so the file's other
// writers are not shut out of saving by the first one's lock. Nobody else
// may even open it: a mere reader holding it would stop every save, and the
// close with it, for as long as they liked.
mode_t LockMode(const std::string& path) {
    struct stat st {};
    const mode_t folder = ::stat(FolderOf(path).c_str(), &st) == 0 ? st.st_mode : 0;
    return 0600 | ((folder & S_IWGRP) != 0 ? 0060 : 0) | ((folder & S_IWOTH) != 0 ? 0006 : 0);
}

int OpenLock(const std::string& lockPath, mode_t mode) {
    const int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // Read and write where allowed: flock over NFS wants a writable file.
    int fd = ::open(lockPath.c_str(), O_RDWR | flags, mode);
    if (fd < 0 && errno == EACCES) fd = ::open(lockPath.c_str(), O_RDONLY | flags, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) {
        ::fchmod(fd, mode);
    }
    return fd;
}

// Holds the lock that serialises writers for as long as it lives.
class WriterLock {
public:
    explicit WriterLock(const std::string& path) : fd_(OpenLock(path + ".lock", LockMode(path))) {
        if (fd_ < 0) {
            err_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~WriterLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    Failure status() const { return fd_ >= 0 ? Failure{} : Failure{"lock", err_}; }

private:
    int fd_;
    int err_ = 0;
};

std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// "<folder>/.<name>.XXXXXX": hidden, and unlike any name a user would give
// a copy of the file.
std::string TemporaryPrefix(const std::string& path) {
    return "." + BaseName(path) + ".";
}

bool IsTemporaryOf(const std::string& prefix, const char* name) {
    const std::string_view entry(name);
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (const char c : entry.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Under the lock no other writer is at work: a temporary file beside `path`
// is what a writer killed mid-write left behind.
void RemoveStaleTemporaries(const std::string& path) {
    DIR* dir = ::opendir(FolderOf(path).c_str());
    if (dir == nullptr) return;
    const std::string prefix = TemporaryPrefix(path);
    while (const dirent* entry = ::readdir(dir)) {
        if (IsTemporaryOf(prefix, entry->d_name)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Writes `text` to a new file beside `path`, flushed, and renames it over
// `path`, with the permissions `mode`.
Failure ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
    std::string tmp = FolderOf(path) + "/" + TemporaryPrefix(path) + "XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return {"create", errno};
    ::fchmod(fd, mode);
    Failure status;
    if (!WriteAll(fd, text) || ::fsync(fd) != 0) status = {"write", errno};
    if (::close(fd) != 0 && status.ok()) status = {"write", errno};
    if (status.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) status = {"rename", errno};
    if (!status.ok()) {
        ::unlink(tmp.c_str());
        return status;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

Failure ReadProfileText(const std::string& path, std::string& text) {
    Failure status = ReadWhole(path, text);
    if (!status.ok() && status.code == ENOENT) return {};
    return status;
}

Failure WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                           std::string_view value) {
    MakeFolders(FolderOf(path));
    std::string target;
    Failure status = FileToReplace(path, target);
    if (!status.ok()) return status;
    const WriterLock lock(target);
    if (!lock.status().ok()) return lock.status();
    RemoveStaleTemporaries(target);
    // The file as it is now: one swapped for a link since the look above
    // (by whoever held the lock meanwhile) is not read through.
    std::string text;
    mode_t mode = 0644;
    status = ReadWhole(target, text, O_NOFOLLOW, &mode);
    if (!status.ok() && status.code == ELOOP) return {"link", kUnsafeLink};
    if (!status.ok() && status.code != ENOENT) return status;
    return ReplaceFile(target, SetProfileValue(text, section, key, value), mode);
}

}  // namespace tallyport::platform
