// What the system knows about the device behind a port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallyport::platform {

// Who owns `path` (followed through links) and who may read and write it.
struct DeviceOwners {
    bool found = false;  // false when `path` cannot be looked at
    std::string user;    // the owners' names, else their numbers
    std::string group;
    bool groupIsRoot = false;
    bool groupMayUse = false;  // the group may read and write it
    unsigned mode = 0;         // the permission bits
};
DeviceOwners OwnersOf(const std::string& path);

// Which device node a path leads to (links followed), 0 when it leads to
// none; and which one an open descriptor is.
std::uint64_t DeviceAt(const std::string& path);
std::uint64_t DeviceOf(int fd);
// Where `path` leads, every link followed; empty when nothing is there.
std::string ResolvedPath(const std::string& path);
// True for the device number of a pseudo-terminal's slave: Unix 98 ptys
// (majors 136-143) and the old BSD ones (major 3).
bool IsPseudoTerminal(std::uint64_t device);

// A process whose controlling terminal is `device` (a login's, a terminal
// window's shell), as far as this user may see; 0 when none is found.
int ProcessWithTerminal(std::uint64_t device);

// True when `path` is a link that ends at a pseudo-terminal's name
// (/dev/pts/<n>) with none of this user's behind it: it has gone, or the
// number is someone else's now. Whatever holds that number later holds it
// by chance, not by anything done to the link.
bool LeadsToAnotherPseudoTerminal(const std::string& path);

// What tells the links from `path` to its device apart from any made later:
// each link on the way (the path itself and every link it leads through)
// with its file system, inode, change time and target, in order. Equal
// stamps mean nobody has re-pointed or re-created any of them meanwhile.
// Empty when `path` is no link.
std::string LinkStamp(const std::string& path);

// What the link at `path` names, a relative target taken from the link's
// folder; empty when `path` is no link.
std::string LinkTarget(const std::string& path);

// What is known about the device a port's path leads to.
struct DeviceInfo {
    std::string linkTarget;  // what the path names, when it is a link
    std::string node;        // the device node it leads to; empty when none is there
    std::string byId;        // the node's stable name in /dev/serial/by-id (SerialLinksDir)
    std::string vendor;      // the adapter's maker, model and serial number,
    std::string model;       // as udev (or, without udevd, the USB device)
    std::string serial;      // reports them
};

// One DeviceInfo for each path, in order.
std::vector<DeviceInfo> DescribeDevices(const std::vector<std::string>& paths);

}  // namespace tallyport::platform
