// The station's start and close, its settings and its instance slot.
#include "core/station.h"

#include <unistd.h>

#include <utility>

#include "platform/close_signals.h"
#include "platform/paths.h"
#include "platform/slots.h"
#include "platform/system_clock.h"

namespace tallyport {
StationPaths UserStationPaths() {
    return {platform::DataRoot(), platform::ConfigDir(), platform::SlotDir()};
}

const Clock& WallClock() {
    static const platform::SystemClock clock;
    return clock;
}

Station::Station(StationHost& host, const Clock& clock, StationPaths paths)
    : outer_(host),
      clock_(clock),
      paths_(std::move(paths)),
      journal_(outer_, clock_, paths_.dataRoot, paths_.settingsDir),
      host_(outer_, journal_),
      settingsFile_(host_, paths_.settingsDir),
      files_(host_, paths_.dataRoot) {
    files_.SetLedger(&journal_);
}

// The slot is free again the moment its marker's lock goes, with the
// station: whatever its host writes after the close is still its own.
Station::~Station() {
    if (portOwned_) ReleasePort();
    platform::ClearSlotUse(slotMarker_);
    if (slotMarker_ >= 0) ::close(slotMarker_);
}

// The journal keeps what the settings and the port say from here on, and
// writes it after the start entry once the station has its port.
bool Station::Start(int slot) {
    journal_.Expect();
    LoadSettings();
    if (!ClaimSlot(slot)) return false;
    host_.Tell({Report::Kind::kStarted});
    started_ = true;
    journalPort_ = Port();
    journal_.UsePort(journalPort_);
    journal_.Started(slot_, Port(), Model());
    OpenPort();
    journal_.Flush();
    return true;
}

void Station::Close(bool writeChoices) {
    if (closed_) return;
    closed_ = true;
    EndWakeUp();
    if (writeChoices) {
        WriteOwnSetting(SettingKey::kPort, Port());
        WriteOwnSetting(SettingKey::kModel, Model());
    }
    ReleasePort();
    watch_.Stop();
    portLost_ = false;  // nothing is waited for any more
    files_.CloseHeld();
    const int signal = platform::LastCloseSignal();
    journal_.Ended(signal != 0 ? "signal" : "closed", platform::CloseSignalName(signal));
}

void Station::SetPort(int port) {
    if (started_ && port != Port()) journal_.Chosen("port", Port(), port);
    settings_.slot[slot_].port = port;
}

void Station::SetModel(int model) {
    if (started_ && model != Model()) journal_.Chosen("model", Model() + 1, model + 1);
    settings_.slot[slot_].model = model;
}

void Station::RetryHeld() {
    files_.RetryHeld();
    journal_.Flush();
}

// A station that moves to another port ends its part of the old port's
// journal and starts one in the new port's.
void Station::SwitchJournal() {
    if (!started_ || Port() == journalPort_) return;
    const int from = journalPort_;
    journal_.Ended("port chosen");
    journalPort_ = Port();
    journal_.UsePort(journalPort_);
    journal_.Started(slot_, Port(), Model());
    journal_.Chosen("port", from, Port());
}

void Station::NoteRefusals() {
    static constexpr const char* kReasons[kRefusals] = {"screening", "over the limit",
                                                        "refused by the model"};
    for (int i = 0; i < kRefusals; ++i) {
        if (refused_[i] == 0) continue;
        journal_.Refused(kReasons[i], refused_[i]);
        refused_[i] = 0;
    }
}

void Station::LoadSettings() {
    settings_ = settingsFile_.Load();
}

void Station::WriteOwnSetting(SettingKey key, std::int32_t value) {
    settingsFile_.Write(slot_, key, value);
}

bool Station::ClaimSlot(int slot) {
    const platform::SlotClaim claim =
        slot == kAnySlot ? platform::ClaimLowestSlot(paths_.slotDir, kSlotMarkerPrefix, kSlotCount)
                         : platform::ClaimSlot(paths_.slotDir, kSlotMarkerPrefix, slot);
    if (claim.error.empty() && claim.slot < 0) {
        if (slot == kAnySlot) {
            host_.Tell({Report::Kind::kNoFreeSlot});
        } else {
            // Asked for by name: the program ends with a failure.
            exitStatus_ = 1;
            Report r{Report::Kind::kSlotHeld};
            r.number = slot + 1;
            host_.Tell(r);
        }
        return false;
    }
    return TakeSlot(claim.slot, claim.fd, claim.error);
}

bool Station::TakeSlot(int slot, int marker, const std::string& error) {
    if (!error.empty()) {
        // Not a matter of slots: saying they are all taken would mislead.
        exitStatus_ = 1;
        Report r{Report::Kind::kSlotsUnusable};
        r.subject = paths_.slotDir;
        r.reason = error;
        host_.Tell(r);
        return false;
    }
    slot_ = slot;
    slotMarker_ = marker;
    // Noted at once, not only when the port opens: whoever wants to know
    // which slot the next station takes sees this one held even while its
    // port will not open.
    platform::NoteSlotUse(slotMarker_, Port(), {});
    settingsFile_.TellRangeNotes(slot_);
    return true;
}

}  // namespace tallyport
