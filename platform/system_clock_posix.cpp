#include "platform/system_clock.h"

namespace tallyport::platform {

LocalTime SystemClock::Now() const {
    const std::time_t now = std::time(nullptr);
    if (now == second_) return local_;
    std::tm tm{};
    localtime_r(&now, &tm);
    local_ = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    second_ = now;
    return local_;
}

}  // namespace tallyport::platform
