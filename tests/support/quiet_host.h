// A window that shows nothing and a clock that stands still, for programs
// that drive the station at full speed (fuzzing, benchmarks).
#pragma once

#include <cstdio>
#include <string>

#include "core/station_host.h"
#include "platform/clock.h"

namespace tallyport::testing {

class QuietHost : public StationHost {
public:
    long shown = 0;
    void AppendToLog(const char*) override { ++shown; }
    void ShowMessage(const std::string& text, const std::string& detail) override {
        std::fprintf(stderr, "message: %s: %s\n", text.c_str(), detail.c_str());
    }
    void ReportFileError(const std::string& path, const std::string& reason) override {
        std::fprintf(stderr, "file error: %s: %s\n", path.c_str(), reason.c_str());
    }
    void RecordsHeld() override {}
};

class StillClock : public Clock {
public:
    LocalTime now{2031, 4, 7, 13, 5, 9};
    LocalTime Now() const override { return now; }
};

}  // namespace tallyport::testing
