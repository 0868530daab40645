#include "cli/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tallyport {
namespace {

constexpr char kWindowProgram[] = "tallyport-window";

// The folder of the running executable, or "" when the system cannot say.
std::string OwnFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string exe(path, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// Beside this executable (a build folder), else where the installation puts
// its private programs, relative to its bindir.
std::string WindowProgramPath() {
    const std::string folder = OwnFolder();
    std::string beside = folder + '/' + kWindowProgram;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    return folder + '/' + TALLYPORT_WINDOW_DIR + '/' + kWindowProgram;
}

}  // namespace

int RunWindowProgram(char* programName) {
    const std::string path = WindowProgramPath();
    // The command name stays: the window and its messages are titled by it.
    char* argv[] = {programName, nullptr};
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "tallyport: cannot start the window (%s): %s\n", path.c_str(),
                 std::strerror(errno));
    return 1;
}

}  // namespace tallyport
