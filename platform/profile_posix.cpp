// The file side of the settings file: locked, atomic read-modify-write.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/profile.h"

namespace tallyport::platform {
namespace {

// O_NONBLOCK: a FIFO under the name must not hold the station at its start.
IoStatus ReadWhole(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {"open", errno};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {"open", kNotRegularFile};
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            out.clear();
            return {"read", err};
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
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

// The file that writes to `path` must replace: `path` itself, or the end of
// the chain of links standing under its name (which need not exist yet).
IoStatus FileToReplace(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0)
            return errno == ENOENT ? IoStatus{} : IoStatus{"open", errno};
        if (!S_ISLNK(st.st_mode)) return {};
        char dest[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), dest, sizeof dest);
        if (n < 0) return {"open", errno};
        if (n == static_cast<ssize_t>(sizeof dest)) return {"open", ENAMETOOLONG};
        const std::string next(dest, static_cast<std::size_t>(n));
        target = next.front() == '/' ? next : FolderOf(target) + "/" + next;
    }
    return {"open", ELOOP};
}

// Holds the lock that serialises writers for as long as it lives.
class WriterLock {
public:
    explicit WriterLock(const std::string& path)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600)) {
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
    IoStatus status() const { return fd_ >= 0 ? IoStatus{} : IoStatus{"lock", err_}; }

private:
    int fd_;
    int err_ = 0;
};

// Writes `text` to a new file beside `path`, flushed, and renames it over
// `path`, keeping the old file's permissions.
IoStatus ReplaceFile(const std::string& path, const std::string& text) {
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return {"create", errno};
    struct stat old {};
    ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    IoStatus status;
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

IoStatus ReadProfileText(const std::string& path, std::string& text) {
    const IoStatus status = ReadWhole(path, text);
    if (!status.ok() && status.err == ENOENT) return {};
    return status;
}

IoStatus WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                            std::string_view value) {
    MakeFolders(FolderOf(path));
    std::string target;
    IoStatus status = FileToReplace(path, target);
    if (!status.ok()) return status;
    const WriterLock lock(target);
    if (!lock.status().ok()) return lock.status();
    std::string text;
    status = ReadProfileText(target, text);
    if (!status.ok()) return status;
    return ReplaceFile(target, SetProfileValue(text, section, key, value));
}

}  // namespace tallyport::platform
