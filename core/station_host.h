// What the station needs from the window that shows it.
//
// The station itself has no GUI. Everything it shows goes through these
// calls; the Qt window implements them, tests record them.
#pragma once

#include <string>

namespace tallyport {

class StationHost {
public:
    virtual ~StationHost() = default;

    // Appends a NUL-terminated text, bytes in the local 8-bit encoding, to the
    // text pane.
    virtual void AppendToLog(const char* text) = 0;

    // Shows a message to the operator and returns once it has been seen.
    // `detail`, when not empty, says more: which device, the system's reason,
    // what to do about it.
    virtual void ShowMessage(const std::string& text, const std::string& detail) = 0;

    // A record or capture file could not be written. `reason` names the failing
    // step and the system's reason ("open: Permission denied").
    virtual void ReportFileError(const std::string& path, const std::string& reason) = 0;

    // The disk refused a record for want of space and the station now holds
    // records in memory: from here on call Station::RetryHeld() at least
    // once a second until Station::HeldRecordCount() is 0.
    virtual void RecordsHeld() = 0;
};

}  // namespace tallyport
