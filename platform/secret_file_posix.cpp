/*
 * Reads a small private file through a single descriptor. Type, mode and size come from fstat on
 * the open file, so they describe the very file that is read, even if the name is changed
 * meanwhile. A refused file leaves `secret` as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/secret_file.h"

namespace tallyport::platform {
namespace {

constexpr off_t kMaxSecretBytes = 4096;

}  // namespace

Failure ReadSecretFile(const std::string& path, std::string& secret) {
    // O_NOFOLLOW makes a link at the name fail to open; O_NONBLOCK keeps a FIFO without a writer
    // from blocking here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Failure(nullptr, errno, path);
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    std::string text;
    if (statted && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
        st.st_size <= kMaxSecretBytes) {
        text.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t n = ::read(fd, text.data(), text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    if (!statted || !S_ISREG(st.st_mode)) return Failure(nullptr, kNotRegularFile, path);
    // An exact match: 0400 is refused as well, and so is 0600 with a setuid, setgid or sticky bit.
    if ((st.st_mode & 07777) != 0600) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Failure(nullptr, 0, path,
                       std::string("its mode is ") + mode +
                           ", and a password file must be readable by its owner alone (0600)");
    }
    if (st.st_size > kMaxSecretBytes) return Failure(nullptr, 0, path, "too long for a password");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    secret = std::move(text);
    return {};
}

}  // namespace tallyport::platform
