// The lock files serial programs on Linux share, so that a station and a
// terminal program refuse each other's port: "LCK.." and the device's base
// name in the lock folder, holding the owner's process id as ten ASCII
// digits and a newline. A lock holds the device while its owner runs and has
// the device open; any other is stale and taken over: its owner has ended,
// or its number has passed to a process that has nothing to do with the
// port. One that names no process is left alone.
#pragma once

#include <string>

namespace tallyport {

class LockFile {
public:
    enum class Result {
        Taken,    // ours until Drop
        Skipped,  // the folder takes no files here: go on with the other locks
        Held,     // another running process holds the device
    };

    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { Drop(); }

    // Locks `device` (links followed) in `folder`. When it is Held, `holder`
    // says by whom: "process 1234 (/run/lock/LCK..ttyUSB0)". From before the
    // lock appears until it is dropped, this process holds a descriptor on
    // the device that does not open its tty, so that the lock counts as held
    // before the port itself is opened.
    Result Take(const std::string& folder, const std::string& device, std::string& holder);
    // Removes the lock file if it is still ours.
    void Drop();

private:
    std::string path_;
    int mark_ = -1;  // the descriptor on the device
};

// The running process whose lock file in `folder` holds `device` (links
// followed); 0 when none does or the file names none.
long LockHolder(const std::string& folder, const std::string& device);

// The lock folder: /run/lock, else /var/lock. For tests, the folder
// $TALLYPORT_LOCK_FOLDER names instead, when it is a folder of the user's own
// or root's that no one else may write to.
std::string SystemLockFolder();

}  // namespace tallyport
