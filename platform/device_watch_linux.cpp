#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/device_watch.h"

namespace tallyport::platform {
namespace {

// udevd's control socket exists exactly while it runs. Without udevd a
// monitor would be opened but never hear of anything.
bool UdevRuns() {
    return ::access("/run/udev/control", F_OK) == 0;
}

constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

DeviceWatch::~DeviceWatch() {
    Stop();
}

void DeviceWatch::Watch(const std::string& linkFolder, const std::string& linkName) {
    name_ = linkName;
    // The watch covers the whole folder, so another name in it needs only the new filter in name_.
    // Another folder rebuilds both sources.
    if (watching_ && folder_ == linkFolder) return;
    Stop();
    watching_ = true;
    folder_ = linkFolder;
    StartUdev();
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    AddFolderWatch();
}

void DeviceWatch::Stop() {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    if (inotify_ >= 0) ::close(inotify_);
    monitor_ = nullptr;
    udev_ = nullptr;
    inotify_ = -1;
    folderWatch_ = -1;
    watching_ = false;
}

void DeviceWatch::StartUdev() {
    if (!UdevRuns()) return;
    udev_ = udev_new();
    if (udev_ == nullptr) return;
    // "udev", not "kernel": its events come once the rules have run, so the
    // device node, its links and its permissions are in place.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor_) >= 0) {
        return;
    }
    // A null monitor_ is what makes NeedsPolling ask for polling, so a monitor that was only half
    // set up is dropped here. The context in udev_ stays until Stop.
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
}

void DeviceWatch::AddFolderWatch() {
    if (inotify_ < 0 || folderWatch_ >= 0) return;
    // On failure this stays negative, so NeedsPolling turns true and the next take tries again.
    folderWatch_ = ::inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents | IN_ONLYDIR);
}

std::vector<int> DeviceWatch::Descriptors() const {
    std::vector<int> fds;
    if (monitor_ != nullptr) fds.push_back(udev_monitor_get_fd(monitor_));
    if (inotify_ >= 0) fds.push_back(inotify_);
    return fds;
}

bool DeviceWatch::NeedsPolling() const {
    return watching_ && (monitor_ == nullptr || folderWatch_ < 0);
}

bool DeviceWatch::TakeEvents() {
    if (!watching_) return false;
    const bool udevEvents = TakeUdevEvents();
    const bool folderEvents = TakeFolderEvents();
    // A folder made since the last look is watched from now on.
    AddFolderWatch();
    return udevEvents || folderEvents;
}

bool DeviceWatch::TakeLinkChanges() {
    // The result can be dropped: a hit is also kept in linkChanged_, together with those an
    // earlier TakeEvents took.
    TakeFolderEvents();
    AddFolderWatch();
    return std::exchange(linkChanged_, false);
}

bool DeviceWatch::TakeUdevEvents() {
    if (monitor_ == nullptr) return false;
    bool any = false;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        any = true;
        udev_device_unref(device);
    }
    return any;
}

bool DeviceWatch::TakeFolderEvents() {
    if (inotify_ < 0) return false;
    bool concerned = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t pos = 0; pos < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + pos);
            pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The folder itself went: watch for the one at its path.
                if ((ev->mask & IN_MOVE_SELF) && folderWatch_ >= 0) {
                    ::inotify_rm_watch(inotify_, folderWatch_);
                }
                folderWatch_ = -1;
                concerned = true;
            } else if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name_ == ev->name)) {
                // Events were lost, or one is about the link's name.
                concerned = true;
            }
        }
    }
    linkChanged_ = linkChanged_ || concerned;
    return concerned;
}

}  // namespace tallyport::platform
