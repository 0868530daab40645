// What the system knows about the device behind a port.
#pragma once

#include <cstdint>
#include <string>

namespace tallyport::platform {

// The name of the group that owns `path` (followed through links); empty
// when it cannot be found.
std::string DeviceGroup(const std::string& path);

// Which device node a path leads to (links followed), 0 when it leads to
// none; and which one an open descriptor is.
std::uint64_t DeviceAt(const std::string& path);
std::uint64_t DeviceOf(int fd);

}  // namespace tallyport::platform
