#include "platform/system_clock.h"

#include <time.h>

namespace tallyport::platform {

LocalTime SystemClock::Now() const {
    Take(std::time(nullptr));
    return local_;
}

// The second and its milliseconds from one reading, so they never disagree.
Instant SystemClock::NowPrecise() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    Take(ts.tv_sec);
    return {local_, static_cast<int>(ts.tv_nsec / 1000000), static_cast<int>(offset_)};
}

void SystemClock::Take(std::time_t now) const {
    if (now == second_) return;
    // localtime_r keeps the zone it first read; tzset() reads the system's
    // again when it has changed (/etc/localtime re-pointed by the desktop's
    // time settings), so a record's time is the one the user's clock shows.
    // Once a second at most: a look at one file.
    tzset();
    std::tm tm{};
    localtime_r(&now, &tm);
    local_ = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    offset_ = tm.tm_gmtoff;
    second_ = now;
}

}  // namespace tallyport::platform
