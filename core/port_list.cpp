/*
 * Matches the machine's serial devices with port numbers, and makes or removes the links that tie
 * the two together. Listing collects the port links and slot markers first, then pairs them with
 * devices by device number, since several paths can lead to one device. Mapping checks the port
 * and the device, picks a by-id, by-path or node name, and points the port's link at it. Nothing
 * is kept here between calls, and failures come back in the outcome.
 */
#include "core/port_list.h"

#include <algorithm>

#include "core/settings.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/port_links.h"
#include "platform/slots.h"
#include "serial/lock_files.h"

namespace tallyport {
namespace {

using platform::SerialDevice;

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string LastPart(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The ports folder's links that exist, port 1 first.
std::vector<std::string> PortLinks() {
    std::vector<std::string> links;
    for (int n = 1; n <= kPortCount; ++n) {
        if (!platform::LinkTarget(platform::PortLinkPath(n)).empty()) {
            links.push_back(platform::PortLinkPath(n));
        }
    }
    return links;
}

// The slot markers are asked first, and the first match wins. When none names the device, the pid
// comes from the system's lock files and entry.slot stays 0. Markers count slots from 0 and the
// entry from 1, so a marker's slot 2 is listed as 3.
void FindHolder(PortEntry& entry, const std::vector<platform::SlotUse>& uses) {
    for (const platform::SlotUse& use : uses) {
        if (!use.device.empty() && platform::DeviceAt(use.device) == entry.device.number) {
            entry.slot = use.slot + 1;
            entry.pid = use.pid;
            return;
        }
    }
    entry.pid = static_cast<int>(LockHolder(SystemLockFolder(), entry.device.node));
}

// idNames holds bare names while byId holds link paths, so a link is compared by its last part.
bool Claims(const SerialDevice& d, const std::string& idName) {
    if (std::find(d.idNames.begin(), d.idNames.end(), idName) != d.idNames.end()) return true;
    return std::any_of(d.byId.begin(), d.byId.end(),
                       [&](const std::string& link) { return LastPart(link) == idName; });
}

// A by-id name of `self` that another device claims too: udev points the
// link at one of them, whichever came last, so it names neither for sure.
std::string SharedId(const std::vector<SerialDevice>& devices, const SerialDevice& self) {
    std::vector<std::string> names = self.idNames;
    for (const std::string& link : self.byId) names.push_back(LastPart(link));
    for (const std::string& name : names) {
        for (const SerialDevice& other : devices) {
            // The device's own entry is passed over by number; otherwise each name would count as
            // shared with itself.
            if (other.number != self.number && Claims(other, name)) return name;
        }
    }
    return {};
}

// `node` may be a link, which the device number still matches. Number 0 is kept out of that test,
// so that a path without a device does not pair with an entry lacking one. The pointer leads into
// `devices` and is good only while that vector stands unchanged.
const SerialDevice* FindNode(const std::vector<SerialDevice>& devices, const std::string& node) {
    const std::uint64_t number = platform::DeviceAt(node);
    for (const SerialDevice& d : devices) {
        if (d.node == node || (number != 0 && d.number == number)) return &d;
    }
    return nullptr;
}

}  // namespace

std::vector<PortEntry> ListPorts(const std::string& slotDir) {
    const std::vector<std::string> links = PortLinks();
    const std::vector<platform::SlotUse> uses =
        platform::ReadSlotUses(slotDir, kSlotMarkerPrefix, kSlotCount);
    std::vector<PortEntry> entries;
    for (SerialDevice& device : platform::ListSerialDevices(links)) {
        PortEntry entry;
        entry.device = std::move(device);
        for (int n = 1; n <= kPortCount; ++n) {
            if (platform::DeviceAt(platform::PortDevicePath(n)) == entry.device.number) {
                // Several links may lead to one device, so an entry can collect more than one
                // port, lowest first.
                entry.ports.push_back(n);
            }
        }
        FindHolder(entry, uses);
        entries.push_back(std::move(entry));
    }
    return entries;
}

LinkChoice ChooseLinkTarget(const std::vector<SerialDevice>& devices, const std::string& node,
                            bool byPath) {
    LinkChoice choice;
    choice.target = node;
    const SerialDevice* self = FindNode(devices, node);
    if (self == nullptr) return choice;
    // Filled in even when `byPath` is asked. A device with a shared by-id name and no by-path name
    // keeps kNode, with sharedId still set.
    choice.sharedId = SharedId(devices, *self);
    if (!byPath && choice.sharedId.empty() && !self->byId.empty()) {
        choice.kind = LinkChoice::Kind::kById;
        choice.target = self->byId.front();
    } else if (!self->byPath.empty()) {
        choice.kind = LinkChoice::Kind::kByPath;
        choice.target = self->byPath.front();
    }
    return choice;
}

MapOutcome MapPort(int port, const std::string& device, bool byPath) {
    MapOutcome out;
    out.port = port;
    out.device = device;
    if (port < 1 || port > kPortCount) {
        out.result = MapOutcome::Result::kBadPort;
        return out;
    }
    out.link = platform::PortLinkPath(port);
    if (const platform::Failure refused = platform::IsPortDevice(device); !refused.ok()) {
        out.failure = refused;
        out.result = MapOutcome::Result::kNotADevice;
        return out;
    }
    const std::vector<SerialDevice> devices = platform::ListSerialDevices({device});
    const SerialDevice* self = FindNode(devices, device);
    // A link given as `device` is turned into its node first, so the fallback target is the node
    // itself and not another link.
    out.choice = ChooseLinkTarget(devices, self != nullptr ? self->node : device, byPath);
    out.failure = platform::SetPortLink(port, out.choice.target);
    if (!out.failure.ok()) out.result = MapOutcome::Result::kLinkFailed;
    return out;
}

MapOutcome UnmapPort(int port) {
    MapOutcome out;
    out.port = port;
    out.result = MapOutcome::Result::kUnmapped;
    if (port < 1 || port > kPortCount) {
        out.result = MapOutcome::Result::kBadPort;
        return out;
    }
    out.link = platform::PortLinkPath(port);
    // Read before the removal, while the link can still tell what it named.
    out.choice.target = platform::LinkTarget(out.link);
    bool existed = false;
    out.failure = platform::RemovePortLink(port, existed);
    if (!out.failure.ok()) {
        out.result = MapOutcome::Result::kLinkFailed;
    } else if (!existed) {
        out.result = MapOutcome::Result::kNotMapped;
    }
    return out;
}

// A port outside 1 to kPortCount gives the same empty string as one without a link.
std::string PortMapping(int port) {
    return port >= 1 && port <= kPortCount ? platform::LinkTarget(platform::PortLinkPath(port))
                                           : std::string();
}

}  // namespace tallyport
