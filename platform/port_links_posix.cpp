#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/port_links.h"

namespace tallyport::platform {
namespace {

std::string Failed(const char* step, const std::string& path) {
    return std::string(step) + " " + path + ": " + std::strerror(errno);
}

// Only a link may be replaced or removed: a file or folder at the name is
// someone's, not a mapping.
std::string RefuseNonLink(const std::string& link, bool& exists) {
    struct stat st {};
    exists = ::lstat(link.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return Failed("lstat", link);
    if (exists && !S_ISLNK(st.st_mode)) return link + ": exists and is not a link; left alone";
    return {};
}

}  // namespace

std::string SetPortLink(int n, const std::string& target) {
    const std::string link = PortLinkPath(n);
    bool exists = false;
    if (std::string refused = RefuseNonLink(link, exists); !refused.empty()) return refused;
    MakeFolders(PortsDir());
    const std::string fresh = link + ".new." + std::to_string(::getpid());
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0) return Failed("symlink", fresh);
    if (::rename(fresh.c_str(), link.c_str()) != 0) {
        std::string failed = Failed("rename", link);
        ::unlink(fresh.c_str());
        return failed;
    }
    return {};
}

std::string RemovePortLink(int n, bool& existed) {
    const std::string link = PortLinkPath(n);
    if (std::string refused = RefuseNonLink(link, existed); !refused.empty()) return refused;
    if (existed && ::unlink(link.c_str()) != 0) return Failed("unlink", link);
    return {};
}

}  // namespace tallyport::platform
