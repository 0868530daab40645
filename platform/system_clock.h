// The wall clock of this machine, in the local time of the zone the system
// is set to now.
#pragma once

#include <ctime>

#include "platform/clock.h"

namespace tallyport::platform {

class SystemClock : public Clock {
public:
    LocalTime Now() const override;
    Instant NowPrecise() const override;

private:
    // Converts `now` unless it is the second converted last.
    void Take(std::time_t now) const;

    // The second last read and its local time: a burst of records within one
    // second converts it once.
    mutable std::time_t second_ = -1;
    mutable LocalTime local_;
    mutable long offset_ = 0;
};

}  // namespace tallyport::platform
