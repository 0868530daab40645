#include <grp.h>
#include <sys/stat.h>

#include "platform/devices.h"

namespace tallyport::platform {

std::string DeviceGroup(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const group* g = ::getgrgid(st.st_gid);
    return g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

}  // namespace tallyport::platform
