#include "core/settings.h"

#include <cstdio>
#include <utility>

#include "platform/profile.h"

namespace tallyport {
namespace {

constexpr char kSettingsFile[] = "KORVAL.ini";

// One row per key: its section, and the default of slot n as
// first + n * perSlot.
struct KeyRow {
    SettingKey key;
    const char* section;
    int first;
    int perSlot;
    std::int32_t SlotSettings::*field;
};

constexpr KeyRow kKeys[] = {
    {SettingKey::kPort, "COM No", 1, 1, &SlotSettings::port},
    {SettingKey::kModel, "MODEL No", 0, 1, &SlotSettings::model},
    {SettingKey::kPlaceX, "DISP X", 0, kPlaceStep, &SlotSettings::x},
    {SettingKey::kPlaceY, "DISP Y", 0, kPlaceStep, &SlotSettings::y},
    {SettingKey::kWindowMode, "DISP MODE", 0, 0, &SlotSettings::windowMode},
};

const KeyRow& RowOf(SettingKey key) {
    return kKeys[static_cast<int>(key)];
}

// The key of slot i: "DISP1" for slot 0 up to "DISP9" for slot 8.
std::string SlotKey(int slot) {
    return "DISP" + std::to_string(slot + 1);
}

}  // namespace

SettingsFile::SettingsFile(StationHost& host, std::string folder)
    : host_(host), folder_(std::move(folder)) {}

std::string SettingsFile::Path() const {
    return folder_ + "/" + kSettingsFile;
}

// One reading of the file for all 45 values, however long it is.
Settings SettingsFile::Load() {
    std::vector<platform::ProfileKey> keys;
    for (const KeyRow& row : kKeys) {
        for (int slot = 0; slot < kSlotCount; ++slot) keys.push_back({row.section, SlotKey(slot)});
    }
    std::string text;
    const platform::IoStatus status = platform::ReadProfileText(Path(), text);
    if (!status.ok()) {
        Report r{Report::Kind::kSettingsUnreadable};
        r.subject = Path();
        r.reason = status.Reason();
        host_.Tell(r);
    }
    const platform::ProfileValues values(text, std::move(keys));
    Settings settings;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        SlotSettings& s = settings.slot[slot];
        for (const KeyRow& row : kKeys) {
            const std::int32_t fallback = row.first + slot * row.perSlot;
            const auto value = values.Find(row.section, SlotKey(slot));
            s.*row.field = value ? platform::ParseProfileInt(*value, fallback) : fallback;
        }
        rangeNotes_[slot].clear();
        KeepInRange(s.port, slot, SettingKey::kPort, 1, kPortCount, slot + 1);
        KeepInRange(s.model, slot, SettingKey::kModel, 0, 9, slot);
    }
    return settings;
}

// Port and model choose the device and the folders records go to: a value
// no list offers is taken for a missing one, told for the station's own
// slot, and the close writes the default back.
void SettingsFile::KeepInRange(std::int32_t& value, int slot, SettingKey key, std::int32_t low,
                               std::int32_t high, std::int32_t fallback) {
    if (value >= low && value <= high) return;
    Report r{Report::Kind::kSettingOutOfRange};
    r.subject = Path();
    r.section = RowOf(key).section;
    r.key = SlotKey(slot);
    r.value = value;
    r.low = low;
    r.high = high;
    r.used = fallback;
    rangeNotes_[slot].push_back(std::move(r));
    value = fallback;
}

void SettingsFile::TellRangeNotes(int slot) {
    for (const Report& note : rangeNotes_[slot]) host_.Tell(note);
    rangeNotes_[slot].clear();
}

void SettingsFile::Write(int slot, SettingKey key, std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    const platform::IoStatus status =
        platform::WriteProfileString(Path(), RowOf(key).section, SlotKey(slot), text);
    const std::string fault = status.ok() ? std::string() : status.Reason();
    if (!fault.empty() && fault != writeFault_) {
        Report r{Report::Kind::kSettingsUnwritable};
        r.subject = Path();
        r.reason = fault;
        host_.Tell(r);
    }
    writeFault_ = fault;
}

}  // namespace tallyport
