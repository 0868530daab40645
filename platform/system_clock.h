// The wall clock of this machine, in local time.
#pragma once

#include "platform/clock.h"

namespace tallyport::platform {

class SystemClock : public Clock {
public:
    LocalTime Now() const override;
};

}  // namespace tallyport::platform
