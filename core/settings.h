// The settings file KORVAL.ini, shared by all nine slots: each slot's port,
// model, window place and window mode, as one value; and what asks its
// instrument for readings, and how often ([POLL COMMAND], [POLL MS]).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/station_host.h"
#include "platform/failure.h"

namespace tallyport::platform {
class ProfileValues;
}

namespace tallyport {

constexpr int kSlotCount = 9;
// The slot markers' names in the slot folder: this prefix and 0 to 8.
constexpr char kSlotMarkerPrefix[] = "korvalmx";
// Ports COM1 to COM99.
constexpr int kPortCount = 99;
// How far right and down each slot's window opens from the one before it
// while the slot has no stored place.
constexpr int kPlaceStep = 32;

// The keys each slot has, one section each.
enum class SettingKey : std::uint8_t { kPort, kModel, kPlaceX, kPlaceY, kWindowMode };

// The command a station sends to ask its instrument: at most this long.
constexpr std::size_t kMaxPollCommand = 256;
// How often it may be sent at most, and at least (a day), in ms.
constexpr std::int32_t kMinPollMs = 50;
constexpr std::int32_t kMaxPollMs = 86400000;

struct SlotSettings {
    std::int32_t port = 1;   // 1 to 99
    std::int32_t model = 0;  // 0 to 9
    std::int32_t x = 0;      // the window's outer top left
    std::int32_t y = 0;
    std::int32_t windowMode = 0;  // as the window keeps it
    // What asks the instrument for a reading, sent when the port opens and
    // every pollMs (0: never by time); empty for an instrument that sends
    // on its own.
    std::string pollCommand;
    std::int32_t pollMs = 0;
};

// A command as the settings file writes it, C escapes (\r, \n, \t, \\,
// \xHH, octal) taken: a failure, naming the text, for a bad escape, a line
// end before its end, or more than kMaxPollCommand bytes.
platform::Failure UnescapeCommand(std::string_view text, std::string& command);

// NOLINTNEXTLINE(bugprone-reserved-identifier): __i0 is clang's, the index of its copy of `slot`
struct Settings {
    SlotSettings slot[kSlotCount];
};

// One station's own slot among the settings read: its choices as they
// stand now, for the stages that file by them.
class SlotChoice {
public:
    SlotChoice(const Settings& settings, const int& slot) : settings_(settings), slot_(slot) {}
    const SlotSettings& Own() const { return settings_.slot[slot_]; }
    int Port() const { return Own().port; }
    int Model() const { return Own().model; }

private:
    const Settings& settings_;
    const int& slot_;
};

class SettingsFile {
public:
    SettingsFile(StationHost& host, std::string folder);

    // All nine slots. A missing key's value is the slot's default: port n
    // and model n-1 for slot n, and a window placed kPlaceStep further right
    // and down than the slot before it. A port outside 1 to 99 or a model
    // outside the list reads as its default too, and TellRangeNotes says so.
    // A file that cannot be read is reported; its keys read as defaults.
    Settings Load();
    // Reports what Load found out of range for `slot`, once.
    void TellRangeNotes(int slot);
    // Sets one key of `slot`, keeping the rest of the file. A failure is
    // reported, once until a write succeeds again: the close writes several
    // keys, and one reason is enough.
    void Write(int slot, SettingKey key, std::int32_t value);

    std::string Path() const;

private:
    void LoadPolling(const platform::ProfileValues& values, int slot, SlotSettings& s);
    void KeepInRange(const platform::ProfileValues& values, std::int32_t& value, int slot,
                     const char* section, std::int32_t low, std::int32_t high,
                     std::int32_t fallback);

    StationHost& host_;
    const std::string folder_;
    std::string writeFault_;  // the last failed write reported
    // Values Load found out of range, per slot, until told.
    std::vector<Report> rangeNotes_[kSlotCount];
};

}  // namespace tallyport
