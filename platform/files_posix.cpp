#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallyport::platform {

std::string IoStatus::Reason() const {
    if (ok()) return {};
    return std::string(op) + ": " + std::strerror(err);
}

void MakeFolder(const std::string& path) {
    ::mkdir(path.c_str(), 0777);
}

void MakeFolders(const std::string& path) {
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0700);
    }
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

IoStatus FileWriter::Open(const std::string& path, Mode mode) {
    if (fd_ >= 0) Close();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= mode == Mode::Append ? O_APPEND : O_TRUNC;
    do {
        fd_ = ::open(path.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return {"open", errno};
    return {};
}

IoStatus FileWriter::Write(const char* data, std::size_t len) {
    if (fd_ < 0) return {"write", EBADF};
    while (len > 0) {
        const ssize_t n = ::write(fd_, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {"write", errno};
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

IoStatus FileWriter::Close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) return {"close", errno};
    return {};
}

IoStatus WriteFile(const std::string& path, FileWriter::Mode mode, const char* data,
                   std::size_t len) {
    FileWriter file;
    IoStatus status = file.Open(path, mode);
    if (!status.ok()) return status;
    if (len > 0) {
        status = file.Write(data, len);
        if (!status.ok()) return status;
    }
    return file.Close();
}

}  // namespace tallyport::platform
