// The serial devices a port can be mapped to, what each is mapped as and
// who holds it; and the mapping itself: port n's link in the ports folder.
#pragma once

#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/serial_devices.h"

namespace tallyport {

struct PortEntry {
    platform::SerialDevice device;
    std::vector<int> ports;  // the port numbers whose link leads to it
    int slot = 0;            // the station that has it open: its slot, 1 to 9; 0 for none
    int pid = 0;             // that station's process, or another program's that locks it
};

// Every serial device of the machine and the ports folder's terminals,
// each with its ports and its holder, as the slot markers in `slotDir` and
// the system's lock files tell.
std::vector<PortEntry> ListPorts(const std::string& slotDir);

// What a port's link names for a device.
struct LinkChoice {
    enum class Kind { kById, kByPath, kNode };
    Kind kind = Kind::kNode;
    std::string target;
    // The by-id name the device shares with another, when that made it by-path.
    std::string sharedId;
};

// The link for `node` among `devices`: its by-id name, unless `byPath` is
// asked or another device claims that name too; then its by-path name;
// the node itself where it has neither (a pseudo-terminal).
LinkChoice ChooseLinkTarget(const std::vector<platform::SerialDevice>& devices,
                            const std::string& node, bool byPath);

struct MapOutcome {
    enum class Result {
        kMapped,      // `link` now names `choice.target`
        kUnmapped,    // `link` removed
        kNotMapped,   // there was no `link` to remove
        kBadPort,     // `port` is not 1 to 99
        kNotADevice,  // `device` cannot be a port: `failure`
        kLinkFailed,  // `link` could not be made or removed: `failure`
    };
    Result result = Result::kMapped;
    int port = 0;
    std::string link;
    std::string device;  // as asked
    LinkChoice choice;
    platform::Failure failure;

    bool ok() const { return result <= Result::kNotMapped; }
    // Why, said after the device is named: the link's failure names its file.
    std::string Reason() const {
        return result == Result::kNotADevice ? failure.Reason() : failure.Text();
    }
};

// Maps port `port` to `device` (a node, or any link to one).
MapOutcome MapPort(int port, const std::string& device, bool byPath);
MapOutcome UnmapPort(int port);

// What port n's link names now; empty when it has none.
std::string PortMapping(int port);

}  // namespace tallyport
