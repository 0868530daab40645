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

namespace {

// Makes the level of `path` that ends at `end`, and every one after it.
void MakeLevelsFrom(const std::string& path, std::size_t end, mode_t mode) {
    for (; end != std::string::npos; end = path.find('/', end + 1)) {
        ::mkdir(path.substr(0, end).c_str(), mode);
    }
    ::mkdir(path.c_str(), mode);
}

}  // namespace

void MakeFolders(const std::string& path) {
    MakeLevelsFrom(path, path.find('/', 1), 0700);
}

void MakeFoldersBelow(const std::string& root, const std::string& folder) {
    const bool inside = folder.compare(0, root.size(), root) == 0 &&
                        (folder.size() == root.size() || folder[root.size()] == '/');
    if (!inside) return;
    MakeLevelsFrom(folder, folder.size() == root.size() ? std::string::npos : root.size(), 0777);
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

IoStatus OpenMakingFolders(FileWriter& file, const std::string& path, FileWriter::Mode mode,
                           const std::string& root) {
    const IoStatus status = file.Open(path, mode);
    if (status.ok() || status.err != ENOENT) return status;
    MakeFoldersBelow(root, path.substr(0, path.rfind('/')));
    return file.Open(path, mode);
}

IoStatus WriteFile(const std::string& path, FileWriter::Mode mode, const char* data,
                   std::size_t len, const std::string& root) {
    FileWriter file;
    IoStatus status = OpenMakingFolders(file, path, mode, root);
    if (!status.ok()) return status;
    if (len > 0) {
        status = file.Write(data, len);
        if (!status.ok()) return status;
    }
    return file.Close();
}

}  // namespace tallyport::platform
