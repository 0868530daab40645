// The station's start and close, its settings and its instance slot.
#include "core/station.h"

#include <unistd.h>

#include <utility>

#include "platform/paths.h"
#include "platform/slots.h"
#include "platform/system_clock.h"

namespace tallyport {
namespace {

constexpr char kSlotPrefix[] = "korvalmx";

}  // namespace

StationPaths UserStationPaths() {
    return {platform::DataRoot(), platform::ConfigDir(), platform::SlotDir()};
}

const Clock& WallClock() {
    static const platform::SystemClock clock;
    return clock;
}

Station::Station(StationHost& host, const Clock& clock, StationPaths paths)
    : host_(host),
      clock_(clock),
      paths_(std::move(paths)),
      settingsFile_(host, paths_.settingsDir),
      files_(host, paths_.dataRoot) {}

// The slot is free again the moment its marker's lock goes, with the
// station: whatever its host writes after the close is still its own.
Station::~Station() {
    if (portOwned_) ReleasePort();
    if (slotMarker_ >= 0) ::close(slotMarker_);
}

bool Station::Start(int slot) {
    LoadSettings();
    if (!ClaimSlot(slot)) return false;
    host_.Tell({Report::Kind::kStarted});
    OpenPort();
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
}

void Station::LoadSettings() {
    settings_ = settingsFile_.Load();
}

void Station::WriteOwnSetting(SettingKey key, std::int32_t value) {
    settingsFile_.Write(slot_, key, value);
}

bool Station::ClaimSlot(int slot) {
    const platform::SlotClaim claim =
        slot == kAnySlot ? platform::ClaimLowestSlot(paths_.slotDir, kSlotPrefix, kSlotCount)
                         : platform::ClaimSlot(paths_.slotDir, kSlotPrefix, slot);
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
    settingsFile_.TellRangeNotes(slot_);
    return true;
}

}  // namespace tallyport
