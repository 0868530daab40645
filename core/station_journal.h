// What the station tells its journal as it works: its start and end, the
// choices made, what it refused and polled, the port's link, and (as the
// record files' ledger) what each file took.
//
// The station keeps no journal of its own: whoever holds the station (the
// window, the station without one) makes the journal and hands it over, as
// it hands over the StationHost it is told through. Entries are queued as
// things happen and written at Flush, once per wake-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/record_files.h"
#include "core/station_host.h"

namespace tallyport {

class StationJournal : public FileLedger {
public:
    ~StationJournal() override = default;

    // The station is starting: what it is told before it knows its port
    // (the settings) is kept for the first port's journal.
    virtual void Expect() = 0;
    // The port whose journal takes the entries from now on.
    virtual void UsePort(int port) = 0;
    // The station started in `slot` on `port` with `model`.
    virtual void Started(int slot, int port, int model) = 0;
    // The station ends (`how`: "closed", "signal", "port chosen"; `signal`
    // names a close signal, or is empty).
    virtual void Ended(std::string_view how, std::string_view signal) = 0;
    // Every report the operator is told.
    virtual void Note(const Report& report) = 0;
    // The operator chose another port or model.
    virtual void Chosen(std::string_view what, int from, int to) = 0;
    // A captured file ended.
    virtual void CaptureEnded(const std::string& path) = 0;
    // Lines of this wake-up that were not filed, and why.
    virtual void Refused(std::string_view reason, std::uint64_t count) = 0;
    // The port's link was found to name `to` instead of `from` (empty: no
    // link), when the station opened or lost it.
    virtual void Mapped(int port, std::string_view from, std::string_view to) = 0;
    // Commands sent to ask the instrument in this wake-up, and those left
    // out because the one before was still on its way.
    virtual void Polled(std::uint64_t sent, std::uint64_t skipped) = 0;
    // Writes what is queued.
    virtual void Flush() = 0;
    // Entries waiting for room on the disk.
    virtual std::size_t HeldCount() const = 0;
};

}  // namespace tallyport
