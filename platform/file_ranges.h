// Bytes at a place in a file: what the broker's publisher reads back from
// the record files and the journal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tallyport::platform {

// Up to `size` bytes from `offset`; fewer at the file's end.
Failure ReadRange(const std::string& path, std::uint64_t offset, std::size_t size,
                  std::string& out);
// The last `size` bytes of a regular file (all of it when shorter).
Failure ReadTail(const std::string& path, std::size_t size, std::string& out);
// Whether the file exists.
bool FileExists(const std::string& path);

}  // namespace tallyport::platform
