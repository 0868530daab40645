// The records of one wake-up, on their way to the outlets.
//
// A wake-up of the station may take many lines. Each that is to be filed or
// shown becomes an entry here, in the order it came: its bytes, the time it
// was taken from the port, the file it belongs to (if any) and whether it is
// shown. The record files go first and say each entry's fate; every other
// outlet (the pane, stdout) then takes the batch as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace tallyport {

// When an entry is shown in the pane (or on stdout).
enum class Shown : std::uint8_t {
    kNever,    // a capture's "," lines, a quiet capture
    kIfFiled,  // a record: shown once its file has it (or holds it for room)
    kAlways,   // a capture header, a shown capture line, the test reply
};

// What became of an entry's bytes.
enum class Fate : std::uint8_t {
    kWaiting,  // not written yet
    kFiled,    // in its file
    kHeld,     // held in memory until the disk has room; late, not lost
    kLost,     // refused for good (reported), or dropped for want of memory
    kNoFile,   // not for any file
};

// A file of the batch: records appended to it in one write.
struct FileTarget {
    std::string path;
    // A missing folder of the file is made, not reported: records make
    // their folders as they need them, a capture's later lines do not.
    bool makeFolders = true;
    // A captured file: journaled whole when it ends, not write by write,
    // since a later capture of the same name replaces it.
    bool capture = false;
};

struct BatchEntry {
    std::uint32_t begin = 0;  // the entry's bytes in the batch
    std::uint32_t size = 0;
    LocalTime takenAt;
    std::uint32_t file = 0;  // index of its FileTarget, kNoTarget when none
    Shown shown = Shown::kNever;
    Fate fate = Fate::kWaiting;
};

class RecordBatch {
public:
    static constexpr std::uint32_t kNoTarget = UINT32_MAX;

    // Where a new entry's bytes are appended before Add is called.
    std::string& Tail() { return bytes_; }
    // Makes the bytes appended since `begin` an entry.
    void Add(std::size_t begin, const LocalTime& takenAt, std::uint32_t file, Shown shown);
    // The index of the target with this path, added when new.
    std::uint32_t Target(const std::string& path, bool makeFolders, bool capture = false);

    const std::vector<BatchEntry>& entries() const { return entries_; }
    std::vector<BatchEntry>& entries() { return entries_; }
    const FileTarget& target(std::uint32_t i) const { return targets_[i]; }
    std::size_t targetCount() const { return targets_.size(); }
    std::string_view BytesOf(const BatchEntry& e) const {
        return std::string_view(bytes_).substr(e.begin, e.size);
    }
    // The batch's bytes from `begin` up to `end`.
    std::string_view Span(std::uint32_t begin, std::uint32_t end) const {
        return std::string_view(bytes_).substr(begin, end - begin);
    }
    // Whether the entry is to be shown, its fate known.
    static bool IsShown(const BatchEntry& e);
    // What is shown of an entry: its bytes up to a NUL it may carry.
    std::string_view ShownText(const BatchEntry& e) const;

    bool empty() const { return entries_.empty(); }
    // The bytes of every entry so far.
    std::size_t ByteCount() const { return bytes_.size(); }
    void Clear();

private:
    std::string bytes_;
    std::vector<BatchEntry> entries_;
    std::vector<FileTarget> targets_;
};

// Whatever takes records: the record files, the pane, stdout.
class RecordOutlet {
public:
    virtual ~RecordOutlet() = default;
    // The records of one wake-up, in the order they came.
    virtual void Take(const RecordBatch& batch) = 0;
};

}  // namespace tallyport
