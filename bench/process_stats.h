// What the kernel says about a running process: its CPU time and the fields
// of its status file.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

// User plus system time, in clock ticks (sysconf(_SC_CLK_TCK) a second).
inline long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// The text after `key` ("VmRSS:") in /proc/<pid>/status, or "".
inline std::string StatusField(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
    }
    return {};
}

// Times the process went to sleep of its own accord: its wake-ups.
inline long WakeUps(pid_t pid) {
    const std::string field = StatusField(pid, "voluntary_ctxt_switches:");
    return field.empty() ? 0 : std::stol(field);
}

}  // namespace bench
