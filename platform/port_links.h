// The ports folder's links, made and removed: which device each port
// number opens.
#pragma once

#include <string>

#include "platform/failure.h"

namespace tallyport::platform {

// Points port n's link at `target`. The new link is made beside the old one
// and renamed over it, so a station following the link sees the old device
// or the new one, never none. A failure names the step and the file
// ("rename /…/COM3: Permission denied"). Anything but a link
// standing at the name is left alone and refused.
Failure SetPortLink(int n, const std::string& target);

// Removes port n's link. `existed` tells whether there was one.
Failure RemovePortLink(int n, bool& existed);

}  // namespace tallyport::platform
