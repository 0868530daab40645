// Each test process gives the stations it starts a lock folder of its own,
// which goes away with it: a station the test kills leaves its lock file
// there, never in the machine's lock folder, where it would shut out later
// stations on the same pseudo-terminal number.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tallyport::testing {

// The folder, as TALLYPORT_LOCK_FOLDER names it to every station started.
const std::string& PrivateLockFolder();

// Another program: a process that runs `start`, holding none of the test's
// descriptors (as a program started anew), and then waits to be ended.
class OtherProgram {
public:
    explicit OtherProgram(const std::function<void()>& start = {});
    ~OtherProgram();
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace tallyport::testing
