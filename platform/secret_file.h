// A file that holds a secret, such as a broker's password.
#pragma once

#include <string>

namespace tallyport::platform {

// Reads the secret at `path`, without the line end after it. Refused, with
// the reason in `why`, unless the file is a regular file that only its
// owner may read and write (mode 0600) and no longer than a password is.
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& why);

}  // namespace tallyport::platform
