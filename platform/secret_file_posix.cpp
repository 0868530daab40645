#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/secret_file.h"

namespace tallyport::platform {
namespace {

constexpr off_t kMaxSecretBytes = 4096;

bool Refuse(std::string& why, const std::string& path, const std::string& reason) {
    why = path + ": " + reason;
    return false;
}

}  // namespace

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Refuse(why, path, std::strerror(errno));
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
    if (!statted || !S_ISREG(st.st_mode)) return Refuse(why, path, "not a regular file");
    if ((st.st_mode & 07777) != 0600) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Refuse(why, path,
                      std::string("its mode is ") + mode +
                          ", and a password file must be readable by its owner alone (0600)");
    }
    if (st.st_size > kMaxSecretBytes) return Refuse(why, path, "too long for a password");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    secret = std::move(text);
    return true;
}

}  // namespace tallyport::platform
