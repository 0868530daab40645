// The station: one instrument on one serial port, without its window.
//
// Whoever shows the station (the window, or the station without one) holds
// one and drives it through this interface: start it in a slot, let it
// tick, choose a port or model, close it. It tells its operator what
// happens through its StationHost and hands its records to outlets.
//
// A byte travels one path, through these stages in order, each with one
// job and its own state:
//
//   PortLink       port_link.*       the port opened, read, asked, lost, watched, back
//   Receiver       receiver.*        bytes become lines; capture states, idle ticks, refusals
//   RecordRouter   record_router.*   FormatRecord; clock texts, folders, file names; the batch
//   RecordOutlets  record_outlets.*  the batch to the record files, then the pane or stdout
//   StationJournal station_journal.h what the station did, and what the files took; the
//                                    host makes the journal (journal/journal.*) and hands it over
//
// A line becomes its model's record, stamped with the time it was taken from
// the port, and goes into the wake-up's batch with the file it belongs to.
// Model 10 can also send whole files: a header line names the file, and the
// lines after it are captured under that name (CaptureState). EndWakeUp is
// the one place where the batch goes on: to the record files first, one
// write per file, then the journal, then every other outlet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "core/port_link.h"
#include "core/receiver.h"
#include "core/record_outlets.h"
#include "core/record_router.h"
#include "core/settings.h"
#include "core/station_host.h"
#include "core/station_journal.h"
#include "platform/clock.h"

namespace tallyport {

struct StationPaths {
    std::string dataRoot;     // record files go below this folder
    std::string settingsDir;  // holds KORVAL.ini
    std::string slotDir;      // holds the instance slot markers
};

// The places of the user who runs the station, from the environment.
StationPaths UserStationPaths();
// This machine's wall clock, in local time.
const Clock& WallClock();

class Station {
public:
    // Ask Start for the lowest free slot.
    static constexpr int kAnySlot = -1;

    // The station tells `host` what happens and `journal` what it did;
    // both outlive it.
    Station(StationHost& host, const Clock& clock, StationPaths paths, StationJournal& journal);
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    ~Station();

    // --- Start and close --------------------------------------------------
    // Reads the settings, claims `slot` (0 to 8, or the lowest free) and
    // opens the slot's port. False when no slot was claimed: the host has
    // been told why, and ExitStatus says how the program ends.
    bool Start(int slot = kAnySlot);
    // The end, however it comes: the slot's port and model written when
    // `writeChoices`, the port given back, held records a last try (what
    // still waits is reported). Once only; the slot stays held until the
    // station goes.
    void Close(bool writeChoices);
    // 0, or 1 after a failure that ends the program before it runs.
    int ExitStatus() const { return exitStatus_; }

    // Outlets besides the record files, each taking every batch in turn.
    void AddOutlet(RecordOutlet& outlet) { outlets_.Add(outlet); }

    // --- Choices and settings ---------------------------------------------
    int Slot() const { return slot_; }
    int Port() const { return settings_.slot[slot_].port; }
    int Model() const { return settings_.slot[slot_].model; }
    // Takes a port (1 to 99) or model (0 to 9) for this slot. The port is
    // not touched: ReopenPort applies the choice.
    void SetPort(int port);
    void SetModel(int model);
    // Reads all nine slots' values from the settings file.
    void LoadSettings();
    // The values read for every slot.
    const Settings& settings() const { return settings_; }
    // Writes one value of this station's own slot.
    void WriteOwnSetting(SettingKey key, std::int32_t value);
    // Takes the lowest free slot, or exactly `slot`; false when none.
    bool ClaimSlot(int slot = kAnySlot);

    // --- The serial port ----------------------------------------------------
    // Opens the slot's port with its model's line settings and drops what
    // arrived before. A failure is reported (kPortUnopened) and the port is
    // waited for.
    ComResult OpenPort();
    // Lets go of the port and opens it for the slot's current choice.
    ComResult ReopenPort();
    // The open port's descriptor, to wait on for bytes; -1 when none.
    int PortDescriptor() const;
    // Bytes received and not yet taken.
    std::uint32_t BytesWaiting();
    // The station's own serial port, for whoever waits on or reads it
    // past the pump.
    SerialPort& Serial() { return link_.Serial(); }
    // The hidden test command: "1234" to the instrument, and whatever it has
    // answered at once shown, past the pump.
    void SendTestCommand();

    // --- Asking the instrument ----------------------------------------------
    // The slot's command that asks the instrument for a reading (empty for
    // one that sends on its own), and how often it is sent (0: only when the
    // port opens and when the operator asks).
    const std::string& PollCommand() const { return settings_.slot[slot_].pollCommand; }
    int PollMs() const { return settings_.slot[slot_].pollMs; }
    // Sends the command to the open port whole, unless the one before is
    // still on its way out: then it is skipped. Both are counted for the
    // wake-up's journal entry.
    void Poll();

    // --- The port lost and returned ------------------------------------------
    // No working port: the station waits for its device to appear.
    bool PortLost() const { return link_.Lost(); }
    // What to wait on besides the port: each becomes readable when the
    // port's device may have come or gone. Then, or once WatchTimeoutMs has
    // passed (-1: no time limit), call CheckPort.
    std::vector<int> WatchDescriptors() const { return link_.WatchDescriptors(); }
    int WatchTimeoutMs() const { return link_.WatchTimeoutMs(); }
    // True when the waits changed: the port is back (wait on its descriptor
    // again), or it is to be let go (run a tick, then CheckPortLost).
    bool CheckPort();
    // Once a tick has left nothing waiting to be read: true when the port
    // has hung up or its device has gone, and the station has let it go (or
    // already reopened it, when its link was re-pointed).
    bool CheckPortLost();

    // --- The pump -------------------------------------------------------------
    // One receive tick: at most one screened line, or everything waiting
    // while a capture runs.
    void ReceiveTick();
    // One idle tick, every 10 ms while a capture runs: 100 of them without a
    // complete line end the capture.
    void IdleTick() { receiver_.IdleTick(); }
    // Idle ticks counted since the last complete line.
    int IdleTicks() const { return receiver_.IdleTicks(); }
    // Hands the wake-up's records to the record files, then the journal,
    // then every other outlet.
    void EndWakeUp();
    // The wake-up holds as many bytes as one is to take: a burst is taken
    // in wake-ups of this size, so its records reach their files in writes
    // of it and the station's memory does not grow with the burst.
    static constexpr std::size_t kWakeUpBytes = std::size_t{32} * 1024;
    bool WakeUpFull() const { return outlets_.batch().ByteCount() >= kWakeUpBytes; }

    // Takes bytes as if received, tick after tick until all are taken;
    // for a station fed other than through its port.
    void Feed(std::string_view bytes);
    // Takes a screened line into this wake-up's records, as the pump does
    // with each line whose first character it files.
    void TakeLine(std::string_view line);
    // TakeLine, then EndWakeUp: what became of the line.
    RecordResult FileRecord(std::string_view line);
    CaptureState Capture() const { return receiver_.Capture(); }
    // Bytes of the line being received, not yet ended.
    std::size_t PartialLine() const { return receiver_.PartialLine(); }
    // The file the last record or capture line went to, or is named for.
    const std::string& CurrentFile() const { return router_.CurrentFile(); }

    // --- Records waiting for room -------------------------------------------
    // From StationHost::RecordsHeld until HeldRecordCount() is 0 again the
    // host calls RetryHeld() at least once a second.
    std::size_t HeldRecordCount() const { return outlets_.HeldCount() + journal_.HeldCount(); }
    void RetryHeld();

private:
    void OpenedAgain(PortLink::Return how);

    // Settings and slot
    bool TakeSlot(int slot, int marker, const platform::Failure& failure);

    // Journal
    void SwitchJournal();

    // Every report passes the journal on its way to the host.
    class JournalingHost final : public StationHost {
    public:
        JournalingHost(StationHost& host, StationJournal& journal)
            : host_(host), journal_(journal) {}
        void Tell(const Report& report) override {
            journal_.Note(report);
            host_.Tell(report);
        }
        void RecordsHeld() override { host_.RecordsHeld(); }

    private:
        StationHost& host_;
        StationJournal& journal_;
    };

    StationHost& outer_;  // whoever shows the station
    const Clock& clock_;
    const StationPaths paths_;
    StationJournal& journal_;
    JournalingHost host_;
    bool started_ = false;
    int journalPort_ = 0;  // the port whose journal this station writes
    SettingsFile settingsFile_;
    Settings settings_;
    int slot_ = 0;
    int slotMarker_ = -1;  // descriptor of the held slot marker, -1 when none
    int exitStatus_ = 0;
    bool closed_ = false;

    // The stages, the last first: each hands its work to the one made before it.
    RecordOutlets outlets_;
    RecordRouter router_;
    Receiver receiver_;
    PortLink link_;
};

}  // namespace tallyport
