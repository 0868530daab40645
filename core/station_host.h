// What the station needs from whoever shows it: a window, or a station
// without one.
//
// The station itself has no GUI. It tells its host what happened as a
// Report (facts: what, which file or device, the system's reason); the host
// words it from the table of report kinds (report_kinds.h), shows it and
// writes it where its operator looks. Records go to outlets
// (record_batch.h), not through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace tallyport {

struct Report {
    enum class Kind : std::uint8_t {
        kStarted,             // the slot is claimed, the port about to open
        kPortUnopened,        // the port would not open: `failure`, the device its object
        kPortLost,            // port `number` let go: `code` is a LossReason
        kPortBack,            // port `number` open again
        kNoFreeSlot,          // all nine slots are held
        kSlotHeld,            // slot `number` (1 to 9), asked for, is held
        kSlotsUnusable,       // the slot folder or a marker cannot be used: `failure`
        kSettingsUnreadable,  // `failure`, the settings file its object
        kSettingsUnwritable,  // `failure`, the settings file its object
        kSettingOutOfRange,   // `subject` [`section`] `key`=`reason` not `low` to `high`; `used`
        kSettingUnusable,     // `subject` [`section`] `key`: `reason` (value and why); none used
        kFileFault,           // `failure`, a record or capture file its object
        kRecordsWaiting,      // `number` records wait for room; the first's `failure`
        kWaitingMemoryFull,   // newer records are dropped until the waiting ones are written
        kLeftWaiting,         // at the end: `items` (path, record) still wait, `number` dropped
        kJournalFault,        // the journal cannot be written: `failure`, the file its object
        kJournalKey,          // the journal's key cannot be read or made: `failure`
        kBrokerUnusable,      // the [BROKER] settings: nothing is published; `failure`
        kBrokerDown,          // `failure`, the broker's URL its object; `number` records unsent
        kBrokerUp,            // the broker `subject` takes the records; `number` 1: back again
    };
    // Why a port was let go.
    enum LossReason : int { kHungUp = 1, kLinkMoved = 2 };

    Report(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor): a kind is a report

    Kind kind;
    // What a report that is no failure concerns: the broker's URL, the
    // settings file of a value out of range or unusable.
    std::string subject;
    // The value of a setting as the file writes it (and, when unusable, why).
    std::string reason;
    // kPortLost: a LossReason.
    int code = 0;
    std::int64_t number = 0;
    // What failed, for every kind that is a failure: the file, device,
    // folder or broker it concerned is its object.
    platform::Failure failure;
    // kSettingOutOfRange: `reason` is the value as the file writes it,
    // `value` as it was read
    std::string section;
    std::string key;
    std::int64_t value = 0, low = 0, high = 0, used = 0;
    // kLeftWaiting: file and bytes of each record
    std::vector<std::pair<std::string, std::string>> items;
};

class StationHost {
public:
    virtual ~StationHost() = default;

    // Something the operator is to know. Returns once it has been seen,
    // where the host shows it in a box.
    virtual void Tell(const Report& report) = 0;

    // The disk refused a record for want of space and the station now holds
    // records in memory: from here on call Station::RetryHeld() at least
    // once a second until Station::HeldRecordCount() is 0.
    virtual void RecordsHeld() = 0;
};

}  // namespace tallyport
