// Records that could not be written for want of space, waiting in memory.
//
// A full disk must not lose what the instrument sends. A record the disk
// refuses is kept here with the file it belongs to and how that file is
// opened, and every record after it queues behind it, so each file gets its
// records in the order they came. The queue is bounded: past the bound,
// records are dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/files.h"

namespace tallyport {

struct HeldRecord {
    std::string path;
    platform::FileWriter::Mode mode;
    std::string bytes;  // may be empty: a file that is only to be created
    bool capture = false;  // a captured file's line, not a record
};

class HeldRecords {
public:
    static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

    explicit HeldRecords(std::size_t limitBytes = kDefaultLimit) : limit_(limitBytes) {}

    // False when the record would take the queue past its bound: it is
    // dropped and counted instead.
    bool Add(const std::string& path, platform::FileWriter::Mode mode, const char* data,
             std::size_t len, bool capture = false);
    const HeldRecord& front() const { return queue_.front(); }
    void PopFront();

    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    std::uint64_t dropped() const { return dropped_; }

private:
    static std::size_t Cost(std::size_t pathSize, std::size_t byteCount);

    std::deque<HeldRecord> queue_;
    std::size_t bytes_ = 0;
    std::size_t limit_;
    std::uint64_t dropped_ = 0;
};

}  // namespace tallyport
