// Bytes at a place in a file: what the broker's publisher reads back from
// the record files and the journal, and what the collector writes at the
// offsets a station filed them at.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace tallyport::platform {

// Up to `size` bytes from `offset`; fewer at the file's end.
Failure ReadRange(const std::string& path, std::uint64_t offset, std::size_t size,
                  std::string& out);
// The last `size` bytes of a regular file (all of it when shorter).
Failure ReadTail(const std::string& path, std::size_t size, std::string& out);
// Whether the file exists.
bool FileExists(const std::string& path);

// Writes at offsets, keeping the files of late writes open: a stream of
// records lands in a few files, written again and again.
class RangeWriter {
public:
    RangeWriter() = default;
    ~RangeWriter();
    RangeWriter(const RangeWriter&) = delete;
    RangeWriter& operator=(const RangeWriter&) = delete;

    // Writes `bytes` at `offset`, the file and its folders made as needed,
    // as the umask allows. Only a regular file is written, never through a
    // link at its name, and never waiting on it (a FIFO is refused at once).
    Failure WriteAt(const std::string& path, std::uint64_t offset, std::string_view bytes);
    // Appends `bytes`.
    Failure Append(const std::string& path, std::string_view bytes);
    // Cuts the file to `size` bytes.
    Failure CutTo(const std::string& path, std::uint64_t size);

private:
    // The file's descriptor, kept open for the writes that follow.
    Failure Open(const std::string& path, int& fd);

    static constexpr std::size_t kOpenFiles = 64;
    std::list<std::pair<std::string, int>> open_;  // the latest used first
};

}  // namespace tallyport::platform
