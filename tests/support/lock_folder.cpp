#include "tests/support/lock_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tallyport::testing {
namespace {

// Made before any test runs and removed, with what killed stations left in
// it, when the process that made it ends; its forks leave it alone.
class LockFolder {
public:
    LockFolder() : maker_(::getpid()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string name =
            std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tallyport-locks-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        path_ = name;
        ::setenv("TALLYPORT_LOCK_FOLDER", path_.c_str(), 1);
    }
    ~LockFolder() {
        if (::getpid() != maker_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    pid_t maker_;
    std::string path_;
};

const LockFolder g_folder;

}  // namespace

const std::string& PrivateLockFolder() {
    return g_folder.path();
}

OtherProgram::OtherProgram(const std::function<void()>& start) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        // With the pipe's write end on 3, one close_range from 4 up drops the other inherited
        // descriptors, leaving only 0 to 2.
        if (::dup2(ready[1], 3) != 3) ::_exit(127);
        ::close_range(4, ~0U, 0);
        if (start) start();
        ::write(3, "", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte;
    // A child that dies in `start` closes the last write end, so read returns 0 and the wait ends.
    const bool started = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) throw std::runtime_error("the other program did not start");
}

OtherProgram::~OtherProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace tallyport::testing
