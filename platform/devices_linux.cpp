/*
 * Answers questions about the device behind a port path from file metadata, /proc and udev.
 * DeviceAt and DeviceOf reduce a path or a descriptor to a device number, which IsPseudoTerminal
 * and ProcessWithTerminal take. LinkTarget reads a single link, and ChainEnd and LinkStamp repeat
 * it to walk a chain without needing its end to exist. DescribeDevices reads the by-id folder and
 * opens udev once for a whole list of paths, then fills one entry per path. Nothing is cached
 * between calls, so an answer holds only for the moment it was taken.
 */
#include <dirent.h>
#include <grp.h>
#include <libudev.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

#include "platform/devices.h"
#include "platform/paths.h"

namespace tallyport::platform {

DeviceOwners OwnersOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const passwd* u = ::getpwuid(st.st_uid);
    const group* g = ::getgrgid(st.st_gid);
    DeviceOwners owners;
    owners.found = true;
    owners.user = u != nullptr && u->pw_name != nullptr ? u->pw_name : std::to_string(st.st_uid);
    owners.group = g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string(st.st_gid);
    owners.groupIsRoot = st.st_gid == 0;
    // Both bits must be set: mode 0660 passes, 0640 does not.
    owners.groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // Drops the file type bits, so a character device's 020660 becomes 0660.
    owners.mode = st.st_mode & 07777;
    return owners;
}

std::uint64_t DeviceAt(const std::string& path) {
    struct stat st {};
    // stat follows links, so this is the final node's number. A missing path, a regular file and a
    // folder all give 0.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return st.st_rdev;
}

std::uint64_t DeviceOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return st.st_rdev;
}

std::string ResolvedPath(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? real : std::string();
}

bool IsPseudoTerminal(std::uint64_t device) {
    const unsigned m = major(device);
    return (m >= 136 && m <= 143) || m == 3;
}

int ProcessWithTerminal(std::uint64_t device) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    int found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only an all-digit name is a process; "self" parses as 0 and is skipped.
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        // A process may end between the listing and this read, so a failed read just moves on to
        // the next.
        if (!std::getline(in, stat)) continue;
        // pid (comm) state ppid pgrp session tty_nr: the name may hold
        // anything, its closing parenthesis is the last one.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0, tty = 0;
        // A tty_nr of 0 means the process has no controlling terminal.
        if (!(fields >> state >> ppid >> pgrp >> session >> tty) || tty == 0) continue;
        // tty_nr packs the major into bits 8-19 and splits the minor over bits 0-7 and 20-31. For
        // /dev/pts/7, 34823 is 0x8807: major 0x88 = 136, minor 7. For minor 300 it is 0x10882c:
        // the low byte 0x2c joined with 0x100 gives 300.
        const unsigned m = (static_cast<unsigned long>(tty) >> 8) & 0xfff;
        const unsigned n = (static_cast<unsigned long>(tty) & 0xff) |
                           ((static_cast<unsigned long>(tty) >> 12) & 0xfff00);
        if (m == major(device) && n == minor(device)) {
            found = static_cast<int>(pid);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// Where the chain of links standing under `path` ends: `path` itself when
// no link stands there.
std::string ChainEnd(const std::string& path) {
    std::string at = path;
    // The bound ends the walk when links form a circle.
    for (int i = 0; i < kMaxLinks; ++i) {
        const std::string target = LinkTarget(at);
        if (target.empty()) break;
        at = target;
    }
    return at;
}

}  // namespace

bool LeadsToAnotherPseudoTerminal(const std::string& path) {
    // Walks the names instead of using realpath, which fails once the last node has gone, and that
    // is one of the cases to detect here.
    const std::string at = ChainEnd(path);
    if (at == path || at.compare(0, 9, "/dev/pts/") != 0) return false;
    const std::string number = at.substr(9);
    // Only a numbered slave counts; /dev/pts/ptmx, for one, is left out.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    struct stat st {};
    // Only a missing node proves that the terminal has gone. Another error, such as a refused
    // permission, proves nothing and answers false.
    if (::stat(at.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISCHR(st.st_mode) && IsPseudoTerminal(st.st_rdev) && st.st_uid != ::geteuid();
}

std::string LinkStamp(const std::string& path) {
    std::string stamp;
    std::string at = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        // lstat looks at the link itself rather than what it leads to; the first name that is no
        // link ends the stamp.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        const std::string target = LinkTarget(at);
        // One line per link. The change time is part of it because a link re-created with the same
        // target may get the same inode number again.
        stamp += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                 std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec) +
                 ':' + target + '\n';
        if (target.empty()) break;
        at = target;
    }
    return stamp;
}

std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX];
    // readlink adds no terminator, so the text is built from the returned length.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string text(target, static_cast<std::size_t>(n));
    // "../../ttyUSB0" read from /dev/serial/by-id/x becomes "/dev/serial/by-id/../../ttyUSB0"; the
    // dots stay. For a bare name rfind gives npos, npos + 1 wraps to 0, and nothing is put in
    // front.
    if (text[0] != '/') text = path.substr(0, path.rfind('/') + 1) + text;
    return text;
}

namespace {

std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? real : std::string();
}

// Device node -> its name in /dev/serial/by-id, which udev keeps.
std::map<std::string, std::string> StableNames() {
    std::map<std::string, std::string> names;
    const std::string folder = SerialLinksDir() + "/by-id";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = folder + "/" + entry->d_name;
        const std::string node = RealPath(link);
        // Dangling links resolve to nothing and are left out. When two names lead to the same
        // node, emplace keeps the one read first.
        if (!node.empty()) names.emplace(node, link);
    }
    ::closedir(dir);
    return names;
}

std::string Property(udev_device* device, const char* name) {
    const char* value = udev_device_get_property_value(device, name);
    return value != nullptr ? value : "";
}

std::string Attribute(udev_device* device, const char* name) {
    const char* value = device != nullptr ? udev_device_get_sysattr_value(device, name) : nullptr;
    return value != nullptr ? value : "";
}

// The maker, model and serial number udev knows from its database; where
// udevd does not run, what the USB device itself says.
void DescribeAdapter(udev* context, const std::string& node, DeviceInfo& info) {
    struct stat st {};
    // Without a udev context the fields stay empty, so the caller need not check udev_new.
    if (context == nullptr || ::stat(node.c_str(), &st) != 0) return;
    udev_device* device = udev_device_new_from_devnum(context, 'c', st.st_rdev);
    if (device == nullptr) return;
    // The parent belongs to the device: no reference of its own to drop.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    auto first = [](std::initializer_list<std::string> values) {
        for (const std::string& v : values) {
            if (!v.empty()) return v;
        }
        return std::string();
    };
    // The first value that is not empty wins. Attribute accepts a null usb, as for a port that is
    // not on USB.
    info.vendor = first({Property(device, "ID_VENDOR_FROM_DATABASE"), Property(device, "ID_VENDOR"),
                         Attribute(usb, "manufacturer")});
    info.model = first({Property(device, "ID_MODEL_FROM_DATABASE"), Property(device, "ID_MODEL"),
                        Attribute(usb, "product")});
    info.serial = first({Property(device, "ID_SERIAL_SHORT"), Attribute(usb, "serial")});
    // Must come last: usb and the strings udev returned belong to this device. The info fields
    // hold their own copies by now.
    udev_device_unref(device);
}

}  // namespace

std::vector<DeviceInfo> DescribeDevices(const std::vector<std::string>& paths) {
    const std::map<std::string, std::string> stable = StableNames();
    udev* context = udev_new();
    std::vector<DeviceInfo> infos(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        DeviceInfo& info = infos[i];
        info.linkTarget = LinkTarget(paths[i]);
        // Comes after linkTarget is set, so a link whose adapter is unplugged still reports what
        // it names while the other fields stay empty.
        if (DeviceAt(paths[i]) == 0) continue;
        info.node = RealPath(paths[i]);
        if (const auto it = stable.find(info.node); it != stable.end()) info.byId = it->second;
        DescribeAdapter(context, info.node, info);
    }
    if (context != nullptr) udev_unref(context);
    return infos;
}

}  // namespace tallyport::platform
