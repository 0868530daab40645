// Small real things the suites share: a temporary folder that goes away, a
// clock that tests set, and a window stand-in that records what the station
// shows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_batch.h"
#include "core/station.h"
#include "journal/journal.h"

namespace tallyport::testing {

// Built with AddressSanitizer: it makes system calls of its own (writes to
// a pipe of its own while it checks memory), so tests that count this
// process's calls or leave it no descriptor cannot run as they are.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    operator const std::string&() const { return path_; }  // NOLINT: a folder is its path
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

private:
    std::string path_;
};

class FakeClock : public Clock {
public:
    LocalTime now{2024, 3, 5, 14, 7, 9};
    LocalTime Now() const override { return now; }
};

// Records what the station tells and shows, as the window would word it.
class RecordingHost : public StationHost, public RecordOutlet {
public:
    std::string log;                      // every text shown, as the pane gets it
    std::vector<std::string> messages;    // the boxes' headlines
    std::vector<std::string> details;     // one per message
    std::vector<std::string> fileErrors;  // "path: reason"
    std::vector<Report> reports;          // everything told
    std::string said;                     // everything told, as stderr would have it
    int heldBegan = 0;                    // calls of RecordsHeld
    int batches = 0;                      // wake-ups that took records

    void Tell(const Report& report) override;
    void RecordsHeld() override { ++heldBegan; }
    void Take(const RecordBatch& batch) override;
};

// A station on a temporary data root (or on `dataRoot`), set to one model
// on one port, its shown records going to its host.
struct StationRig {
    explicit StationRig(int model, int port = 3, const std::string& dataRoot = {});

    TempDir dir;
    FakeClock clock;
    RecordingHost host;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<Station> station;

    // One screened line through filing, as the pump hands it on.
    RecordResult File(std::string_view text) { return station->FileRecord(text); }
    int capture() const { return static_cast<int>(station->Capture()); }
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
// The record files below the data root `root`: all but the journal's.
std::vector<std::string> ListRecordFiles(const std::string& root);

}  // namespace tallyport::testing
