// Which device each port number opens, in words for the operator.
#pragma once

#include <string>
#include <vector>

namespace tallyport {

// For ports 1 to `count`, in order: the device the port opens (the link's
// target, else /dev/ttyS<n-1>), the device node it leads to and its stable
// /dev/serial/by-id name, the adapter's maker, model and serial number where
// known, and whether it is there now. One text of a few lines per port.
std::vector<std::string> DescribePorts(int count);

}  // namespace tallyport
