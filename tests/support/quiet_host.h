// A window that shows nothing and a clock that stands still, for programs
// that drive the station at full speed (fuzzing, benchmarks).
#pragma once

#include <cstdio>
#include <string>

#include "core/record_batch.h"
#include "core/reports.h"
#include "core/station_host.h"
#include "platform/clock.h"

namespace tallyport::testing {

class QuietHost : public StationHost, public RecordOutlet {
public:
    long shown = 0;
    // In the words a station without a window writes.
    void Tell(const Report& report) override { WriteReport(report, stderr); }
    void RecordsHeld() override {}
    void Take(const RecordBatch& batch) override {
        for (const BatchEntry& e : batch.entries()) shown += RecordBatch::IsShown(e) ? 1 : 0;
    }
};

class StillClock : public Clock {
public:
    LocalTime now{2031, 4, 7, 13, 5, 9};
    LocalTime Now() const override { return now; }
};

}  // namespace tallyport::testing
