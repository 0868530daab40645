// A file that holds a secret, such as a broker's password.
#pragma once

#include <string>

#include "platform/failure.h"

namespace tallyport::platform {

// Reads the secret at `path`, without the line end after it. Refused, the
// failure naming the file, unless the file is a regular file that only its
// owner may read and write (mode 0600) and no longer than a password is.
Failure ReadSecretFile(const std::string& path, std::string& secret);

}  // namespace tallyport::platform
