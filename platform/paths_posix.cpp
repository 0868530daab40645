#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.h"

namespace tallyport::platform {
namespace {

// The XDG rules ignore relative values: they would depend on the working
// folder of whoever started the station.
std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

// The home the user database gives this user; empty when it has none.
std::string UserDatabaseHome() {
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int err;
    while ((err = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (err != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    return found->pw_dir;
}

// A runtime folder is the user's own. One that is not (another user's,
// kept through su) must not get a folder of ours: that user's stations
// could then neither use nor remove it. A missing one is made as before.
bool UsableRuntimeFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The slot folder as it was before ProvideRuntimeFolder changed the
// environment; empty until then.
std::string g_slotDirBeforeLending;

// `path` made, or found, as a folder of this user's alone.
bool MakePrivateFolder(const std::string& path) {
    if (!MakeFolders(path, 0700).ok()) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

// A shared folder such as /tmp is never the home: anyone could have made
// the folders there first. With no home known at all the root stands in,
// where an ordinary user can create nothing, so every file error names the
// problem instead of records landing somewhere unexpected.
std::string HomeDir() {
    std::string home = AbsoluteEnv("HOME");
    if (home.empty()) home = UserDatabaseHome();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home.empty() || home == "/" ? std::string() : home;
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

// Without a runtime folder of its own the station keeps the markers in the
// user's own home: a shared folder such as /tmp would let anyone take the
// name first.
std::string SlotDir() {
    if (!g_slotDirBeforeLending.empty()) return g_slotDirBeforeLending;
    const std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && UsableRuntimeFolder(runtime)) return runtime + "/tallyport";
    return StateDir();
}

void ProvideRuntimeFolder() {
    const std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && UsableRuntimeFolder(runtime)) return;
    const std::string lent = StateDir() + "/runtime";
    if (!MakePrivateFolder(lent)) return;
    g_slotDirBeforeLending = SlotDir();
    ::setenv("XDG_RUNTIME_DIR", lent.c_str(), 1);
}

std::string StateDir() {
    std::string state = AbsoluteEnv("XDG_STATE_HOME");
    if (state.empty()) state = HomeDir() + "/.local/state";
    return state + "/tallyport";
}

std::string SerialLinksDir() {
    const std::string dir = AbsoluteEnv("TALLYPORT_SERIAL_LINKS");
    return dir.empty() ? "/dev/serial" : dir;
}

std::string PortLinkPath(int n) {
    return PortsDir() + "/COM" + std::to_string(n);
}

std::string PortDevicePath(int n) {
    if (n < 1) return {};
    std::string link = PortLinkPath(n);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) return link;
    return "/dev/ttyS" + std::to_string(n - 1);
}

}  // namespace tallyport::platform

namespace tallyport::platform {

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "?";
    return name;
}

std::string UserName() {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(::geteuid());
}

}  // namespace tallyport::platform
