// The settings file KORVAL.ini, shared by all nine slots, and the claim of
// this station's slot.
#include <cstdio>
#include <utility>

#include "core/station.h"
#include "platform/profile.h"

namespace tallyport {
namespace {

constexpr char kSettingsFile[] = "KORVAL.ini";
constexpr char kSlotPrefix[] = "korvalmx";

// The key of slot i: "DISP1" for slot 0 up to "DISP9" for slot 8.
std::string SlotKey(int slot) {
    return "DISP" + std::to_string(slot + 1);
}

}  // namespace

// Reads `file` once and keeps the values of `keys`. A file that cannot be
// read is said on stderr; its keys then read as their defaults, as missing
// ones do.
void Station::ReadSettingsFile(const std::string& file, std::vector<platform::ProfileKey> keys) {
    const std::string path = paths_.settingsDir + "/" + file;
    std::string text;
    const platform::IoStatus status = platform::ReadProfileText(path, text);
    if (!status.ok()) {
        std::fprintf(stderr, "tallyport: cannot read the settings file %s: %s\n", path.c_str(),
                     status.Reason().c_str());
    }
    settingsRead_ = platform::ProfileValues(text, std::move(keys));
    settingsReadFrom_ = file;
}

int Station::ReadIntSetting(std::int32_t& dest, const char* key, const char* section,
                            const char* file, std::int32_t fallback) {
    if (settingsReadFrom_ != file || !settingsRead_.Covers(section, key)) {
        ReadSettingsFile(file, {{section, key}});
    }
    const std::optional<std::string> value = settingsRead_.Find(section, key);
    dest = value ? platform::ParseProfileInt(*value, fallback) : fallback;
    return 1;
}

// A write that fails is said on stderr, once until a write succeeds again:
// the close writes several keys, and one reason is enough.
int Station::WriteIntSetting(std::int32_t value, const char* key, const char* section,
                             const char* file) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    const std::string path = paths_.settingsDir + "/" + file;
    const platform::IoStatus status = platform::WriteProfileString(path, section, key, text);
    const std::string fault = status.ok() ? std::string() : path + ": " + status.Reason();
    if (!fault.empty() && fault != settingsWriteFault_) {
        std::fprintf(stderr, "tallyport: cannot write the settings file %s\n", fault.c_str());
    }
    settingsWriteFault_ = fault;
    return 1;
}

// Port and model choose the device and the folders records go to: a value
// no list offers is taken for a missing one, said once for the station's
// own slot, and the close writes the default back.
void Station::KeepInRange(std::int32_t* values, int slot, const char* section, std::int32_t low,
                          std::int32_t high, std::int32_t fallback) {
    if (values[slot] >= low && values[slot] <= high) return;
    char note[160];
    std::snprintf(note, sizeof note, "[%s] %s=%d is not %d to %d; %d is used instead", section,
                  SlotKey(slot).c_str(), values[slot], low, high, fallback);
    rangeNotes_[slot].push_back(note);
    values[slot] = fallback;
}

void Station::SayRangeNotes() {
    const std::string path = paths_.settingsDir + "/" + kSettingsFile;
    for (const std::string& note : rangeNotes_[m_slot]) {
        std::fprintf(stderr, "tallyport: the settings file %s: %s\n", path.c_str(), note.c_str());
    }
    rangeNotes_[m_slot].clear();
}

void Station::LoadSettings() {
    // A missing key's value is `first` for slot 1 and grows by `perSlot`
    // from slot to slot: port n and model n-1 for slot n, and a window
    // placed kPlaceStep further right and down than the slot before it, so
    // a second station without a stored place does not open exactly on top
    // of the first.
    struct Array {
        const char* section;
        std::int32_t* values;
        int first;
        int perSlot;
    };
    const Array arrays[] = {
        {"COM No", m_portNo, 1, 1},         {"MODEL No", m_modelNo, 0, 1},
        {"DISP X", m_dispX, 0, kPlaceStep}, {"DISP Y", m_dispY, 0, kPlaceStep},
        {"DISP MODE", m_dispMode, 0, 0},
    };
    // One reading of the file for all 45 values, however long it is.
    std::vector<platform::ProfileKey> keys;
    for (const Array& a : arrays) {
        for (int slot = 0; slot < kSlotCount; ++slot) keys.push_back({a.section, SlotKey(slot)});
    }
    ReadSettingsFile(kSettingsFile, std::move(keys));
    for (const Array& a : arrays) {
        for (int slot = 0; slot < kSlotCount; ++slot) {
            const std::int32_t fallback = a.first + slot * a.perSlot;
            ReadIntSetting(a.values[slot], SlotKey(slot).c_str(), a.section, kSettingsFile,
                           fallback);
        }
    }
    for (int slot = 0; slot < kSlotCount; ++slot) {
        KeepInRange(m_portNo, slot, "COM No", 1, kPortCount, slot + 1);
        KeepInRange(m_modelNo, slot, "MODEL No", 0, kModelCount - 1, slot);
    }
}

void Station::WriteOwnSetting(const char* section, std::int32_t value) {
    WriteIntSetting(value, SlotKey(m_slot).c_str(), section, kSettingsFile);
}

bool Station::ClaimInstanceSlot() {
    const platform::SlotClaim claim =
        platform::ClaimLowestSlot(paths_.slotDir, kSlotPrefix, kSlotCount);
    if (claim.error.empty() && claim.slot < 0) {
        Tell("これ以上プログラムは開けません");
        return false;
    }
    return TakeSlot(claim);
}

bool Station::ClaimInstanceSlot(int slot) {
    const platform::SlotClaim claim = platform::ClaimSlot(paths_.slotDir, kSlotPrefix, slot);
    if (claim.error.empty() && claim.slot < 0) {
        std::fprintf(stderr, "tallyport: slot %d is held by another station\n", slot + 1);
        exitStatus_ = 1;
        return false;
    }
    return TakeSlot(claim);
}

bool Station::TakeSlot(const platform::SlotClaim& claim) {
    if (!claim.error.empty()) {
        // Not a matter of slots: saying they are all taken would mislead.
        // A station started from a desktop menu has nobody reading stderr.
        exitStatus_ = 1;
        Tell("インスタンススロットが使えません", claim.error);
        return false;
    }
    m_slot = claim.slot;
    m_hSlotMutex = claim.fd;
    SayRangeNotes();
    return true;
}

}  // namespace tallyport
