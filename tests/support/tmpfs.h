// A small tmpfs of a test's own, to fill a disk for real.
//
// Mounting takes CAP_SYS_ADMIN: root has it, and an ordinary user gets it in
// a user namespace of its own where the kernel allows those. A child
// process makes the mount in a private mount namespace and keeps it for as
// long as this object lives; the test reaches it through /proc/<child>/root,
// so no other process sees it and it goes away with the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tallyport::testing {

// Moves the calling process into a mount namespace of its own whose mounts
// are private, through a user namespace (mapping `uid` and `gid` to
// themselves) where it is not root. For a forked child: it keeps to fixed
// buffers. False, and why in `why`, when the kernel refuses.
bool EnterOwnMountNamespace(uid_t uid, gid_t gid, char (&why)[256]);

class SmallTmpfs {
public:
    // `inodes`: how many files and folders it holds, 0 for the default.
    explicit SmallTmpfs(std::size_t bytes, std::size_t inodes = 0);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return error_.empty(); }
    // Why no tmpfs could be mounted here.
    const std::string& error() const { return error_; }
    // The mount's root as this process reaches it.
    const std::string& path() const { return path_; }

    // Writes a file of zeros at `name` below the mount until the disk is
    // full. Returns its path.
    std::string FillUp(const std::string& name = "filler") const;
    // Creates empty files below the mount until no more can be made.
    // Returns their paths.
    std::vector<std::string> UseUpInodes() const;

private:
    pid_t child_ = -1;
    std::string mountPoint_;
    std::string path_;
    std::string error_;
};

}  // namespace tallyport::testing
