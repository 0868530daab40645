// Small real things the suites share: a temporary folder that goes away, a
// clock that tests set, and a window stand-in that records what the station
// shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/station.h"

namespace tallyport::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

private:
    std::string path_;
};

class FakeClock : public Clock {
public:
    LocalTime now{2024, 3, 5, 14, 7, 9};
    LocalTime Now() const override { return now; }
};

class RecordingHost : public StationHost {
public:
    std::string log;
    std::vector<std::string> messages;
    std::vector<std::string> details;     // one per message
    std::vector<std::string> fileErrors;  // "path: reason"
    int heldBegan = 0;                    // calls of RecordsHeld

    void AppendToLog(const char* text) override { log += text; }
    void ShowMessage(const std::string& text, const std::string& detail) override {
        messages.push_back(text);
        details.push_back(detail);
    }
    void ReportFileError(const std::string& path, const std::string& reason) override {
        fileErrors.push_back(path + ": " + reason);
    }
    void RecordsHeld() override { ++heldBegan; }
};

// A station on a temporary data root (or on `dataRoot`), set to one model
// on one port.
struct StationRig {
    explicit StationRig(int model, int port = 3, const std::string& dataRoot = {});

    TempDir dir;
    FakeClock clock;
    RecordingHost host;
    std::unique_ptr<Station> station;

    // Places `text` in the rx buffer as the pump completes a line (CR, LF,
    // NUL) and returns its line length.
    std::uint16_t PutLine(std::string_view text);
    // PutLine, then FileRecord.
    int File(std::string_view text);
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

std::string ReadFileBytes(const std::string& path);
// Writes `text` as the whole file, making its folder (not the folders above)
// when it is missing.
void WriteText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Polls `done` until it holds or `timeout` has passed; false on the timeout.
// For conditions another process brings about, which no event tells.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Every regular file below `root`, as paths relative to it, sorted.
std::vector<std::string> ListFiles(const std::string& root);

}  // namespace tallyport::testing
