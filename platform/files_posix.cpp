#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace tallyport::platform {
namespace {

// An open that failed on the kind of thing under the name says so, rather
// than the kernel's code for it.
int OpenRefusal(const std::string& path, int err) {
    // A FIFO without a reader, a device without its driver, a socket.
    if (err == ENXIO) return kNotRegularFile;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return kLinkRefused;
    }
    return err;
}

// "/a/b" for "/a/b/c" and "/a/b/c/"; empty at the top, which ends the climb
// of MakeFolders.
std::string ParentFolder(const std::string& path) {
    const std::size_t last = path.find_last_not_of('/');
    if (last == std::string::npos) return {};
    const std::size_t slash = path.rfind('/', last);
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Tries the folder itself first: when its parent exists, as it nearly
// always does, that is the only call.
Failure MakeFolders(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return {"mkdir", errno, path};
    const std::string parent = ParentFolder(path);
    if (parent.empty()) return {"mkdir", ENOENT, path};
    if (Failure failed = MakeFolders(parent, mode); !failed.ok()) return failed;
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return {};
    return {"mkdir", errno, path};
}

Failure MakeFoldersBelow(const std::string& root, const std::string& folder) {
    const bool inside = folder.compare(0, root.size(), root) == 0 &&
                        (folder.size() == root.size() || folder[root.size()] == '/');
    return inside ? MakeFolders(folder, 0777) : Failure{"mkdir", EACCES, folder};
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// O_NONBLOCK keeps a FIFO from holding the open until a reader comes; on a
// regular file it changes nothing.
Failure OpenRegularFile(const std::string& path, int flags, int& fd, std::uint64_t* size) {
    flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {"open", OpenRefusal(path, errno), path};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return {"open", kNotRegularFile, path};
    }
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return {};
}

// The file is emptied only once it is known to be a regular one.
Failure FileWriter::Open(const std::string& path, Mode mode) {
    if (fd_ >= 0) Close();
    int flags = O_WRONLY | O_CREAT;
    if (mode == Mode::Append) flags |= O_APPEND;
    std::uint64_t size = 0;
    Failure opened = OpenRegularFile(path, flags, fd_, &size);
    if (!opened.ok()) return opened;
    if (mode == Mode::CreateAnew && ::ftruncate(fd_, 0) != 0) {
        const int err = errno;
        Close();
        return {"open", err, path};
    }
    sizeAtOpen_ = mode == Mode::Append ? size : 0;
    return {};
}

namespace {

// Writes until all of `data` is written or a write fails; `done` says how
// much landed.
Failure WriteAll(int fd, const char* data, std::size_t len, std::size_t& done) {
    done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return {"write", n < 0 ? errno : ENOSPC};
    }
    return {};
}

// Takes the last `excess` bytes written off the file again. The file offset
// stands just past what was written, whether the file is appended to or
// written from its start.
void CutBack(int fd, std::size_t excess) {
    if (excess == 0) return;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(excess)) {
        [[maybe_unused]] const int cut = ::ftruncate(fd, end - static_cast<off_t>(excess));
    }
}

}  // namespace

Failure WriteWhole(int fd, const char* data, std::size_t len) {
    std::size_t done = 0;
    Failure status = WriteAll(fd, data, len, done);
    if (!status.ok()) CutBack(fd, done);
    return status;
}

Failure FileWriter::WritePieces(const char* data, const std::vector<std::size_t>& ends,
                                std::size_t& whole) {
    whole = 0;
    if (fd_ < 0) return {"write", EBADF};
    const std::size_t len = ends.empty() ? 0 : ends.back();
    std::size_t done = 0;
    Failure status = WriteAll(fd_, data, len, done);
    if (status.ok()) {
        whole = ends.size();
        return status;
    }
    while (whole < ends.size() && ends[whole] <= done) ++whole;
    CutBack(fd_, done - (whole > 0 ? ends[whole - 1] : 0));
    return status;
}

bool FileWriter::StillLinked() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

Failure TryLockFile(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return {"open", errno, path};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int err = errno;
    ::close(fd);
    fd = -1;
    return err == EWOULDBLOCK ? Failure{} : Failure{"lock", err, path};
}

Failure FileWriter::Write(const char* data, std::size_t len) {
    if (fd_ < 0) return {"write", EBADF};
    return WriteWhole(fd_, data, len);
}

Failure FileWriter::Close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) return {"close", errno};
    return {};
}

Failure WriteFile(const std::string& path, FileWriter::Mode mode, const char* data, std::size_t len,
                  std::uint64_t* offset) {
    FileWriter file;
    Failure status = file.Open(path, mode);
    if (!status.ok()) return status;
    if (offset != nullptr) *offset = file.SizeAtOpen();
    if (len > 0) {
        status = file.Write(data, len);
        if (!status.ok()) return status;
    }
    return file.Close();
}

}  // namespace tallyport::platform
