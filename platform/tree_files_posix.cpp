#include "platform/tree_files.h"

#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tallyport::platform {
namespace {

int OpenRoot(const std::string& root) {
    return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A descriptor closed with its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// `rel` below `dir`, through no link and not out of it.
int OpenBeneath(int dir, const std::string& rel, std::uint64_t flags) {
    open_how how{};
    // A path descriptor opens nothing, and openat2 takes no other flags
    // with it; anything else never waits on a FIFO nor takes a terminal.
    how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
    if ((flags & O_PATH) == 0) how.flags |= O_NONBLOCK | O_NOCTTY;
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = 0;
    do {
        fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// The first level of `rel` that is a link, for the operator; `rel` itself
// when none is found (it changed since).
std::string LinkOnTheWay(int dir, const std::string& rel) {
    for (std::size_t slash = rel.find('/');; slash = rel.find('/', slash + 1)) {
        std::string level = rel.substr(0, slash);
        struct stat st {};
        if (::fstatat(dir, level.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return level;
        }
        if (slash == std::string::npos) return rel;
    }
}

class Tree {
public:
    // The root too is made anew where it went.
    explicit Tree(const std::string& root) : root_(root), dir_(OpenRoot(root)) {
        if (dir_.get() < 0 && errno == ENOENT && platform::MakeFolders(root, 0777).ok()) {
            dir_.reset(OpenRoot(root));
        }
    }

    Failure Refusal(const std::string& rel, int err) const {
        const std::string path = root_ + "/" + rel;
        if (err == ELOOP || err == EXDEV) {
            const std::string link = root_ + "/" + LinkOnTheWay(dir_.get(), rel);
            return {"open", kLinkRefused, path,
                    "a link stands on the way, at " + link + "; links are not followed here"};
        }
        // A FIFO without a reader, a device without its driver.
        if (err == ENXIO) return {"open", kNotRegularFile, path};
        return {"open", err, path};
    }

    // Each folder on the way to `rel`, made where missing, one level at a
    // time so that no link is followed on the way.
    Failure MakeFoldersTo(const std::string& rel) const {
        Fd at(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
        for (std::size_t from = 0, slash = rel.find('/'); slash != std::string::npos;
             from = slash + 1, slash = rel.find('/', from)) {
            const std::string level = rel.substr(from, slash - from);
            if (::mkdirat(at.get(), level.c_str(), 0777) != 0 && errno != EEXIST) {
                return Refusal(rel.substr(0, slash), errno);
            }
            const int next = OpenBeneath(at.get(), level, O_PATH | O_DIRECTORY);
            if (next < 0) return Refusal(rel.substr(0, slash), errno);
            at.reset(next);
        }
        return {};
    }

    // The regular file at `rel` opened for writing, made when missing.
    Failure Open(const std::string& rel, int& fd) const {
        if (dir_.get() < 0) return {"open", errno, root_};
        fd = OpenBeneath(dir_.get(), rel, O_WRONLY | O_CREAT);
        if (fd < 0 && errno == ENOENT) {
            if (Failure made = MakeFoldersTo(rel); !made.ok()) return made;
            fd = OpenBeneath(dir_.get(), rel, O_WRONLY | O_CREAT);
        }
        if (fd < 0) return Refusal(rel, errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
            return {"open", kNotRegularFile, root_ + "/" + rel};
        }
        return {};
    }

    int Dir() const { return dir_.get(); }
    const std::string& Root() const { return root_; }

private:
    const std::string& root_;
    Fd dir_;
};

Failure WriteAll(int fd, std::uint64_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {"write", errno};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Failure TreeFiles::WriteAt(const std::string& rel, std::uint64_t offset, std::string_view bytes,
                           bool cut) const {
    const Tree tree(root_);
    int raw = -1;
    if (Failure opened = tree.Open(rel, raw); !opened.ok()) return opened;
    const Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {"stat", errno, root_ + "/" + rel};
    const auto before = static_cast<std::uint64_t>(st.st_size);
    Failure wrote = WriteAll(fd.get(), offset, bytes);
    if (wrote.ok() && cut &&
        ::ftruncate(fd.get(), static_cast<off_t>(offset + bytes.size())) != 0) {
        wrote = {"truncate", errno};
    }
    if (!wrote.ok()) {
        // What the disk took of a write it cut short is no record: the file
        // ends again where it ended.
        if (offset + bytes.size() > before) {
            (void)!::ftruncate(fd.get(), static_cast<off_t>(before));
        }
        wrote.object = root_ + "/" + rel;
    }
    return wrote;
}

std::optional<std::uint64_t> TreeFiles::SizeOf(const std::string& rel, Failure* failure) const {
    const Tree tree(root_);
    if (tree.Dir() < 0) return std::nullopt;
    const Fd fd(OpenBeneath(tree.Dir(), rel, O_PATH));
    struct stat st {};
    if (fd.get() < 0) {
        if (failure != nullptr && errno != ENOENT) *failure = tree.Refusal(rel, errno);
        return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (failure != nullptr) *failure = {"open", kNotRegularFile, root_ + "/" + rel};
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Failure TreeFiles::CutTo(const std::string& rel, std::uint64_t size) const {
    const Tree tree(root_);
    int raw = -1;
    if (Failure opened = tree.Open(rel, raw); !opened.ok()) return opened;
    const Fd fd(raw);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return {"truncate", errno, root_ + "/" + rel};
    }
    return {};
}

bool IsRefusedPlace(const Failure& failure) {
    switch (failure.code) {
        case kLinkRefused:
        case kNotRegularFile:
        case ENOTDIR:
        case EISDIR:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

bool IsOutOfRoom(const Failure& failure) {
    return failure.code == ENOSPC || failure.code == EDQUOT;
}

}  // namespace tallyport::platform
