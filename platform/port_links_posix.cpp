/*
 * Makes and removes symbolic links, first checking with lstat that the name holds a link or
 * nothing, and reports a failed system call as a Failure built from errno and the path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/port_links.h"

namespace tallyport::platform {
namespace {

Failure Failed(const char* step, const std::string& path) {
    return StepOn(step, errno, path);
}

// Only a link may be replaced or removed: a file or folder at the name is
// someone's, not a mapping.
Failure RefuseNonLink(const std::string& link, bool& exists) {
    struct stat st {};
    // lstat looks at the link itself, so one whose device is unplugged still counts as existing.
    exists = ::lstat(link.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return Failed("lstat", link);
    if (exists && !S_ISLNK(st.st_mode))
        return {nullptr, 0, link, "exists and is not a link; left alone"};
    return {};
}

}  // namespace

Failure SetPortLink(int n, const std::string& target) {
    const std::string link = PortLinkPath(n);
    bool exists = false;
    if (Failure refused = RefuseNonLink(link, exists); !refused.ok()) return refused;
    MakeFolders(PortsDir());
    // The process id keeps two processes' temporary links apart; one left under this very name
    // would make symlink fail with EEXIST, hence the unlink.
    const std::string fresh = link + ".new." + std::to_string(::getpid());
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0) return Failed("symlink", fresh);
    if (::rename(fresh.c_str(), link.c_str()) != 0) {
        // Built before the unlink, which may overwrite errno.
        Failure failed = Failed("rename", link);
        ::unlink(fresh.c_str());
        return failed;
    }
    return {};
}

Failure RemovePortLink(int n, bool& existed) {
    const std::string link = PortLinkPath(n);
    if (Failure refused = RefuseNonLink(link, existed); !refused.ok()) return refused;
    if (existed && ::unlink(link.c_str()) != 0) return Failed("unlink", link);
    return {};
}

}  // namespace tallyport::platform
