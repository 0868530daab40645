/*
 * Reads part of a file into a string, opening and closing it within each call. ReadRange and
 * ReadTail share OpenToRead and ReadAt and differ only in how the offset is found.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_ranges.h"

namespace tallyport::platform {
namespace {

Failure Failed(const char* op, int err) {
    Failure s;
    s.step = op;
    s.code = err;
    return s;
}

// Up to `size` bytes of the open file from `offset` into `out`.
Failure ReadAt(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        // A signal interrupted the read before any byte arrived, so the same range is asked for
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Bytes already read are dropped, so a failed read never passes for a short one.
            out.clear();
            return Failed("read", errno);
        }
        // The end of the file; the resize below trims the unused part.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return {};
}

int OpenToRead(const std::string& path) {
    // O_NOFOLLOW refuses a link at the name itself, and O_NONBLOCK keeps a FIFO without a writer
    // from holding up the open.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

Failure ReadRange(const std::string& path, std::uint64_t offset, std::size_t size,
                  std::string& out) {
    out.clear();
    const int fd = OpenToRead(path);
    if (fd < 0) return Failed("open", errno);
    Failure status = ReadAt(fd, offset, size, out);
    ::close(fd);
    return status;
}

Failure ReadTail(const std::string& path, std::size_t size, std::string& out) {
    out.clear();
    const int fd = OpenToRead(path);
    if (fd < 0) return Failed("open", errno);
    struct stat st {};
    Failure status;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        status = Failed("open", kNotRegularFile);
    } else {
        const auto length = static_cast<std::uint64_t>(st.st_size);
        // For a size of 300, a 1000-byte file is read from 700, a 200-byte one from 0.
        const std::uint64_t take = std::min<std::uint64_t>(length, size);
        status = ReadAt(fd, length - take, static_cast<std::size_t>(take), out);
    }
    ::close(fd);
    return status;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tallyport::platform
