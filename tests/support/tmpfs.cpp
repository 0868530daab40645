/*
 * Mounts a tmpfs of limited size in a forked child and lends it to the parent, which can then run
 * it out of space or of inodes. The child reports over a pipe, sending nothing when the mount
 * worked and the reason when it did not, and the constructor waits for that report. Afterwards the
 * child only sleeps, because its mount namespace is what keeps the tmpfs alive, until the
 * destructor kills it.
 */
#include "tests/support/tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tallyport::testing {
namespace {

// The text goes out in a single write, since the kernel accepts only one write to a uid or gid
// map; a short write counts as failure.
bool WriteProc(const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return ok;
}

}  // namespace

bool EnterOwnMountNamespace(uid_t uid, gid_t gid, char (&why)[256]) {
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            std::snprintf(why, sizeof why, "no mount namespace of our own: %s",
                          std::strerror(errno));
            return false;
        }
        char uidMap[64];
        char gidMap[64];
        // Each map covers a single id: uid 1000 gives "1000 1000 1".
        std::snprintf(uidMap, sizeof uidMap, "%u %u 1", static_cast<unsigned>(uid),
                      static_cast<unsigned>(uid));
        std::snprintf(gidMap, sizeof gidMap, "%u %u 1", static_cast<unsigned>(gid),
                      static_cast<unsigned>(gid));
        // The order matters: without privilege, the kernel refuses gid_map until setgroups is
        // denied.
        const bool mapped = WriteProc("/proc/self/setgroups", "deny") &&
                            WriteProc("/proc/self/uid_map", uidMap) &&
                            WriteProc("/proc/self/gid_map", gidMap);
        if (!mapped) {
            std::snprintf(why, sizeof why, "cannot map our ids in a user namespace: %s",
                          std::strerror(errno));
            return false;
        }
    }
    // Under shared propagation, a mount made later could also appear in the namespace this one was
    // copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::snprintf(why, sizeof why, "cannot make the mounts private: %s", std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

// Runs in the forked child, so it keeps to fixed buffers. Leaves the reason
// in `why` when the mount cannot be made.
bool MountHere(const char* at, std::size_t bytes, std::size_t inodes, uid_t uid, gid_t gid,
               char (&why)[256]) {
    if (!EnterOwnMountNamespace(uid, gid, why)) return false;
    char options[64];
    // The option is left out for 0 because tmpfs reads nr_inodes=0 as no limit, not as its
    // default.
    if (inodes > 0) {
        std::snprintf(options, sizeof options, "size=%zu,nr_inodes=%zu,mode=0755", bytes, inodes);
    } else {
        std::snprintf(options, sizeof options, "size=%zu,mode=0755", bytes);
    }
    if (::mount("tmpfs", at, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        std::snprintf(why, sizeof why, "mount -t tmpfs: %s", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

SmallTmpfs::SmallTmpfs(std::size_t bytes, std::size_t inodes) {
    char tmpl[] = "/tmp/tallyport-tmpfs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    mountPoint_ = tmpl;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Read before the fork, because in a new user namespace getuid gives the overflow id until the
    // map is written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    child_ = ::fork();
    if (child_ == 0) {
        ::close(report[0]);
        char why[256] = "";
        MountHere(mountPoint_.c_str(), bytes, inodes, uid, gid, why);
        [[maybe_unused]] const ssize_t n = ::write(report[1], why, std::strlen(why));
        ::close(report[1]);
        // pause returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    ::close(report[1]);
    char buf[256];
    ssize_t n;
    // End of file comes only when both write ends are closed, the parent's above and the child's
    // after its attempt.
    while ((n = ::read(report[0], buf, sizeof buf)) != 0) {
        if (n > 0) error_.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    ::close(report[0]);
    path_ = "/proc/" + std::to_string(child_) + "/root" + mountPoint_;
}

SmallTmpfs::~SmallTmpfs() {
    // The guard matters: kill with -1 would signal every process the caller may signal.
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    ::rmdir(mountPoint_.c_str());
}

std::string SmallTmpfs::FillUp(const std::string& name) const {
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file);
    static const char zeros[4096] = {};
    // A short write near the limit still counts as progress; the next one fails and sets errno.
    while (::write(fd, zeros, sizeof zeros) > 0) {
    }
    // Saved first, as close may change errno.
    const int err = errno;
    ::close(fd);
    if (err != ENOSPC) throw std::runtime_error("filling " + file + ": " + std::strerror(err));
    return file;
}

std::vector<std::string> SmallTmpfs::UseUpInodes() const {
    std::vector<std::string> made;
    for (;;) {
        // Names count up from inode-0, and O_EXCL makes a leftover from an earlier call throw.
        const std::string file = path_ + "/inode-" + std::to_string(made.size());
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != ENOSPC)
                throw std::runtime_error("creating " + file + ": " + std::strerror(errno));
            return made;
        }
        ::close(fd);
        made.push_back(file);
    }
}

}  // namespace tallyport::testing
