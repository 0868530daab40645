#include "core/settings.h"

#include <cstdio>
#include <utility>

#include "platform/profile.h"

namespace tallyport {
namespace {

constexpr char kSettingsFile[] = "KORVAL.ini";
constexpr char kPollCommandSection[] = "POLL COMMAND";
constexpr char kPollMsSection[] = "POLL MS";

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

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escape at text[i] (after its backslash) as one byte; i moves past it.
bool TakeEscape(std::string_view text, std::size_t& i, char& byte) {
    static constexpr std::string_view kFrom = "rntabfv\\\"'?e";
    static constexpr std::string_view kTo = "\r\n\t\a\b\f\v\\\"'?\x1b";
    const char c = text[i++];
    if (const std::size_t at = kFrom.find(c); at != std::string_view::npos) {
        byte = kTo[at];
        return true;
    }
    int value = 0, digits = 0;
    if (c == 'x') {
        for (int d; digits < 2 && i < text.size() && (d = HexDigit(text[i])) >= 0; ++i, ++digits) {
            value = value * 16 + d;
        }
    } else {
        for (--i; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7';
             ++i, ++digits) {
            value = value * 8 + (text[i] - '0');
        }
    }
    byte = static_cast<char>(value);
    return digits > 0 && value <= 0xff;
}

// One line at most: CR and LF only as its end.
bool OneLine(const std::string& command) {
    std::size_t end = command.size();
    if (end > 0 && command[end - 1] == '\n') --end;
    if (end > 0 && command[end - 1] == '\r') --end;
    return command.find_first_of("\r\n") >= end;
}

// A value as the file writes it, for a report: whole when short, else its
// start (whole characters of UTF-8) and its length, so a runaway value
// cannot flood the terminal or the journal.
std::string AsWritten(std::string_view text) {
    constexpr std::size_t kShown = 64;
    if (text.size() <= kShown) return std::string(text);
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

platform::Failure UnescapeCommand(std::string_view text, std::string& command) {
    const auto refuse = [&](std::string why) {
        return platform::Failure{nullptr, 0, std::string(text), std::move(why)};
    };
    command.clear();
    for (std::size_t i = 0; i < text.size();) {
        char byte = text[i++];
        if (byte == '\\' && (i == text.size() || !TakeEscape(text, i, byte))) {
            return refuse("a \\ that starts no escape");
        }
        command += byte;
    }
    if (!OneLine(command)) return refuse("more than one line");
    if (command.size() > kMaxPollCommand) {
        return refuse("longer than " + std::to_string(kMaxPollCommand) + " bytes");
    }
    return {};
}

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
    for (const char* section : {kPollCommandSection, kPollMsSection}) {
        for (int slot = 0; slot < kSlotCount; ++slot) keys.push_back({section, SlotKey(slot)});
    }
    std::string text;
    const platform::Failure status = platform::ReadProfileText(Path(), text);
    if (!status.ok()) {
        Report r{Report::Kind::kSettingsUnreadable};
        r.failure = status;
        r.failure.object = Path();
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
        KeepInRange(values, s.port, slot, RowOf(SettingKey::kPort).section, 1, kPortCount,
                    slot + 1);
        KeepInRange(values, s.model, slot, RowOf(SettingKey::kModel).section, 0, 9, slot);
        LoadPolling(values, slot, s);
    }
    return settings;
}

// A command that cannot be used is none: nothing is sent rather than
// something the instrument may take for another order.
void SettingsFile::LoadPolling(const platform::ProfileValues& values, int slot, SlotSettings& s) {
    const auto ms = values.Find(kPollMsSection, SlotKey(slot));
    s.pollMs = ms ? platform::ParseProfileInt(*ms, 0) : 0;
    if (s.pollMs != 0) {
        KeepInRange(values, s.pollMs, slot, kPollMsSection, kMinPollMs, kMaxPollMs, 0);
    }
    const auto text = values.Find(kPollCommandSection, SlotKey(slot));
    if (!text) return;
    if (const platform::Failure unusable = UnescapeCommand(*text, s.pollCommand); !unusable.ok()) {
        s.pollCommand.clear();
        Report r{Report::Kind::kSettingUnusable};
        r.subject = Path();
        r.section = kPollCommandSection;
        r.key = SlotKey(slot);
        r.reason = AsWritten(*text) + ": " + unusable.Reason();
        rangeNotes_[slot].push_back(std::move(r));
    }
}

// Port and model choose the device and the folders records go to: a value
// no list offers is taken for a missing one, told for the station's own
// slot, and the close writes the default back. The note gives the value
// as the file writes it: one past the 32-bit range reads as its end.
void SettingsFile::KeepInRange(const platform::ProfileValues& values, std::int32_t& value, int slot,
                               const char* section, std::int32_t low, std::int32_t high,
                               std::int32_t fallback) {
    if (value >= low && value <= high) return;
    Report r{Report::Kind::kSettingOutOfRange};
    r.subject = Path();
    r.section = section;
    r.key = SlotKey(slot);
    r.value = value;
    r.reason = AsWritten(values.Find(section, r.key).value_or(std::to_string(value)));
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
    const platform::Failure status =
        platform::WriteProfileString(Path(), RowOf(key).section, SlotKey(slot), text);
    const std::string fault = status.ok() ? std::string() : status.Reason();
    if (!fault.empty() && fault != writeFault_) {
        Report r{Report::Kind::kSettingsUnwritable};
        r.failure = status;
        r.failure.object = Path();
        host_.Tell(r);
    }
    writeFault_ = fault;
}

}  // namespace tallyport
