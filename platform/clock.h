// The station reads the time of day through this, so tests can set it.
#pragma once

namespace tallyport {

// A local date and time as the wall clock shows it: the full year,
// month 1-12, day 1-31, hour 0-23, minute and second 0-59.
struct LocalTime {
    int year = 2000;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const LocalTime& o) const {
        return second == o.second && minute == o.minute && hour == o.hour && day == o.day &&
               month == o.month && year == o.year;
    }
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime Now() const = 0;
};

}  // namespace tallyport
