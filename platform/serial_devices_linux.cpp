#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/serial_devices.h"

namespace tallyport::platform {
namespace {

// The console, /dev/tty and the pty multiplexer are terminals of the
// system's, not lines to an instrument.
constexpr unsigned kSystemTtyMajor = 5;
// The 8250 driver's port type for "nothing answers here".
constexpr char kUnknownPortType[] = "0";

std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? real : std::string();
}

std::string Text(const char* value) {
    return value != nullptr ? value : "";
}

// The nearest device up the tree that names its driver. The serial core's
// own port and controller devices stand between a UART and its driver.
std::string DriverOf(udev_device* device) {
    for (udev_device* d = device; d != nullptr; d = udev_device_get_parent(d)) {
        std::string driver = Text(udev_device_get_driver(d));
        if (!driver.empty() && driver != "port" && driver != "ctrl") return driver;
    }
    return {};
}

// The last parts of the by-id links udev made, or meant to make, for it.
std::vector<std::string> IdNames(udev_device* device) {
    static const std::string kById = "/dev/serial/by-id/";
    std::vector<std::string> names;
    udev_list_entry* entry = udev_device_get_devlinks_list_entry(device);
    for (; entry != nullptr; entry = udev_list_entry_get_next(entry)) {
        const std::string link = Text(udev_list_entry_get_name(entry));
        if (link.compare(0, kById.size(), kById) == 0) names.push_back(link.substr(kById.size()));
    }
    return names;
}

// A tty with hardware behind it; none for the virtual consoles and the
// like, which have no parent device.
bool TakeUdevTty(udev_device* device, SerialDevice& out) {
    const std::string node = Text(udev_device_get_devnode(device));
    if (node.empty() || udev_device_get_parent(device) == nullptr) return false;
    out.node = node;
    out.number = udev_device_get_devnum(device);
    out.driver = DriverOf(device);
    out.idNames = IdNames(device);
    const std::string name = Text(udev_device_get_sysname(device));
    out.kernelOnly = name.compare(0, 4, "ttyS") == 0 &&
                     Text(udev_device_get_sysattr_value(device, "type")) == kUnknownPortType;
    return true;
}

void AddUdevTtys(std::vector<SerialDevice>& devices) {
    udev* context = udev_new();
    if (context == nullptr) return;
    udev_enumerate* list = udev_enumerate_new(context);
    if (list != nullptr && udev_enumerate_add_match_subsystem(list, "tty") >= 0 &&
        udev_enumerate_scan_devices(list) >= 0) {
        udev_list_entry* entry = udev_enumerate_get_list_entry(list);
        for (; entry != nullptr; entry = udev_list_entry_get_next(entry)) {
            udev_device* device =
                udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (device == nullptr) continue;
            SerialDevice found;
            if (TakeUdevTty(device, found)) devices.push_back(std::move(found));
            udev_device_unref(device);
        }
    }
    if (list != nullptr) udev_enumerate_unref(list);
    udev_unref(context);
}

SerialDevice* Find(std::vector<SerialDevice>& devices, const std::string& node) {
    for (SerialDevice& d : devices) {
        if (d.node == node) return &d;
    }
    return nullptr;
}

// A terminal a link leads to that udev did not list (a pseudo-terminal's
// slave, a tree standing in for the machine's): added as its node says.
SerialDevice* AddLinked(std::vector<SerialDevice>& devices, const std::string& link) {
    const std::string node = RealPath(link);
    if (node.empty()) return nullptr;
    if (SerialDevice* known = Find(devices, node)) return known;
    if (!IsPortDevice(node).ok()) return nullptr;
    SerialDevice added;
    added.node = node;
    added.number = DeviceAt(node);
    added.driver = IsPseudoTerminal(added.number) ? "pty" : "";
    devices.push_back(std::move(added));
    return &devices.back();
}

// The links of one of the stable-name folders, each to its device's list.
void AddFolderLinks(std::vector<SerialDevice>& devices, const std::string& folder,
                    std::vector<std::string> SerialDevice::*names) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = folder + "/" + entry->d_name;
        if (SerialDevice* device = AddLinked(devices, link)) (device->*names).push_back(link);
    }
    ::closedir(dir);
}

void Describe(std::vector<SerialDevice>& devices) {
    std::vector<std::string> nodes;
    nodes.reserve(devices.size());
    for (const SerialDevice& d : devices) nodes.push_back(d.node);
    const std::vector<DeviceInfo> infos = DescribeDevices(nodes);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        devices[i].vendor = infos[i].vendor;
        devices[i].model = infos[i].model;
        devices[i].serial = infos[i].serial;
        std::sort(devices[i].byId.begin(), devices[i].byId.end());
        std::sort(devices[i].byPath.begin(), devices[i].byPath.end());
    }
}

bool InSubsystem(std::uint64_t number, const char* subsystem) {
    const std::string link = "/sys/dev/char/" + std::to_string(major(number)) + ":" +
                             std::to_string(minor(number)) + "/subsystem";
    const std::string target = RealPath(link);
    const std::size_t slash = target.rfind('/');
    return slash != std::string::npos &&
           target.compare(slash + 1, std::string::npos, subsystem) == 0;
}

}  // namespace

std::vector<SerialDevice> ListSerialDevices(const std::vector<std::string>& links) {
    std::vector<SerialDevice> devices;
    AddUdevTtys(devices);
    std::sort(devices.begin(), devices.end(),
              [](const SerialDevice& a, const SerialDevice& b) { return a.node < b.node; });
    const std::string stable = SerialLinksDir();
    AddFolderLinks(devices, stable + "/by-id", &SerialDevice::byId);
    AddFolderLinks(devices, stable + "/by-path", &SerialDevice::byPath);
    for (const std::string& link : links) AddLinked(devices, link);
    Describe(devices);
    return devices;
}

Failure IsPortDevice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {nullptr, errno, path};
    if (!S_ISCHR(st.st_mode)) {
        return {nullptr, 0, path,
                S_ISDIR(st.st_mode) ? "a folder, not a terminal" : "not a terminal"};
    }
    if (IsPseudoTerminal(st.st_rdev)) return {};
    if (major(st.st_rdev) == kSystemTtyMajor) {
        return {nullptr, 0, path, "the system's terminal, not a serial port"};
    }
    if (InSubsystem(st.st_rdev, "tty")) return {};
    return {nullptr, 0, path, "a device, but not a terminal"};
}

}  // namespace tallyport::platform
