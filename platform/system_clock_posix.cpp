#include "platform/system_clock.h"

namespace tallyport::platform {

LocalTime SystemClock::Now() const {
    const std::time_t now = std::time(nullptr);
    if (now == second_) return local_;
    // localtime_r keeps the zone it first read; tzset() reads the system's
    // again when it has changed (/etc/localtime re-pointed by the desktop's
    // time settings), so a record's time is the one the user's clock shows.
    // Once a second at most: a look at one file.
    tzset();
    std::tm tm{};
    localtime_r(&now, &tm);
    local_ = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    second_ = now;
    return local_;
}

}  // namespace tallyport::platform
