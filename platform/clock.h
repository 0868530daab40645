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

// A moment as the journal writes it: the local time, its milliseconds and
// how far local time is ahead of UTC.
struct Instant {
    LocalTime local;
    int millisecond = 0;
    int utcOffsetSeconds = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime Now() const = 0;
    // Now, to the millisecond and with the zone's offset; a clock that
    // knows only seconds says .000 in UTC.
    virtual Instant NowPrecise() const { return {Now(), 0, 0}; }
};

}  // namespace tallyport
