// What the system knows about the device behind a port.
#pragma once

#include <string>

namespace tallyport::platform {

// The name of the group that owns `path` (followed through links); empty
// when it cannot be found.
std::string DeviceGroup(const std::string& path);

}  // namespace tallyport::platform
