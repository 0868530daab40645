// Tells a station when the device behind its port may have come or gone,
// so that it can wait for an unplugged adapter without polling hard.
//
// Two sources: udev, which announces every tty that appears or disappears
// (an adapter plugged in, re-enumerated, pulled out), and inotify on the
// ports folder, which sees the port's link made, removed or re-pointed.
// Where udev does not run (containers, chroots), or the folder does not
// exist yet, the caller is to check once a second instead: NeedsPolling.
// Events say only that something may have changed; the caller looks.
#pragma once

#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace tallyport::platform {

class DeviceWatch {
public:
    DeviceWatch() = default;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;
    ~DeviceWatch();

    // Starts watching, for the link `linkName` in `linkFolder`; called again
    // with another name, follows that one instead.
    void Watch(const std::string& linkFolder, const std::string& linkName);
    void Stop();

    // What to wait on: each becomes readable when an event has come.
    std::vector<int> Descriptors() const;
    // Some change would go unseen: check once a second.
    bool NeedsPolling() const;
    // Takes every pending event. True when one may concern the port.
    bool TakeEvents();
    // True when an event taken since the last TakeLinkChanges said the link
    // was made, removed, replaced or changed, or may have been (the folder
    // itself went, events were lost).
    bool LinkChanged() const { return linkChanged_; }
    // Takes the pending folder events; LinkChanged as it is then, and from
    // now on LinkChanged tells of later changes only.
    bool TakeLinkChanges();

private:
    void StartUdev();
    void AddFolderWatch();
    bool TakeUdevEvents();
    bool TakeFolderEvents();

    bool watching_ = false;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int inotify_ = -1;
    int folderWatch_ = -1;
    std::string folder_;
    std::string name_;
    bool linkChanged_ = false;
};

}  // namespace tallyport::platform
