#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_ranges.h"

namespace tallyport::platform {
namespace {

IoStatus Failed(const char* op, int err) {
    IoStatus s;
    s.op = op;
    s.err = err;
    return s;
}

}  // namespace

IoStatus ReadRange(const std::string& path, std::uint64_t offset, std::size_t size,
                   std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Failed("open", errno);
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            out.clear();
            return Failed("read", err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    ::close(fd);
    return {};
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

RangeWriter::~RangeWriter() {
    for (auto& [path, fd] : open_) ::close(fd);
}

int RangeWriter::Open(const std::string& path, IoStatus& status) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->first != path) continue;
        open_.splice(open_.begin(), open_, it);
        return it->second;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == ENOENT && MakeFolders(FolderOf(path), 0755) == 0) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    if (fd < 0) {
        status = Failed("open", errno);
        return -1;
    }
    if (open_.size() >= kOpenFiles) {
        ::close(open_.back().second);
        open_.pop_back();
    }
    open_.emplace_front(path, fd);
    return fd;
}

IoStatus RangeWriter::WriteAt(const std::string& path, std::uint64_t offset,
                              std::string_view bytes) {
    IoStatus status;
    const int fd = Open(path, status);
    if (fd < 0) return status;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failed("write", errno);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IoStatus RangeWriter::Append(const std::string& path, std::string_view bytes) {
    IoStatus status;
    const int fd = Open(path, status);
    if (fd < 0) return status;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Failed("stat", errno);
    return WriteAt(path, static_cast<std::uint64_t>(st.st_size), bytes);
}

IoStatus RangeWriter::CutTo(const std::string& path, std::uint64_t size) {
    IoStatus status;
    const int fd = Open(path, status);
    if (fd < 0) return status;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Failed("truncate", errno);
    return {};
}

}  // namespace tallyport::platform
