#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tallyport::platform {
namespace {

// The XDG rules ignore relative values: they would depend on the working
// folder of whoever started the station.
std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

}  // namespace

std::string HomeDir() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/tmp";
}

std::string ConfigDir() {
    std::string base = AbsoluteEnv("XDG_CONFIG_HOME");
    if (base.empty()) base = HomeDir() + "/.config";
    return base + "/tallyport";
}

std::string DataRoot() {
    return HomeDir() + "/Velmora";
}

std::string PortsDir() {
    return ConfigDir() + "/ports";
}

std::string SlotDir() {
    std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime + "/tallyport";
    return "/tmp/tallyport-" + std::to_string(getuid());
}

std::string PortDevicePath(int n) {
    if (n < 1) return {};
    const std::string link = PortsDir() + "/COM" + std::to_string(n);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) return link;
    return "/dev/ttyS" + std::to_string(n - 1);
}

}  // namespace tallyport::platform
