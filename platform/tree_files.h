// Files below one folder, reached by their path at every write: the
// collector's central tree. Nothing is kept open between writes, so a
// folder moved or deleted while the collector runs is made anew at its
// place by the next write, and nothing goes on into the moved one.
//
// Paths are relative and resolved below the folder only, through no link
// at all: the stations name the files, and through a link (planted where
// the umask shares the tree) they would name any place this user may
// write. Only regular files are written; a FIFO or a device at a name is
// refused at once, never waited on.
//
// Each write is whole or not at all: a write the disk cut short is cut
// back to where the file ended before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace tallyport::platform {

class TreeFiles {
public:
    explicit TreeFiles(std::string root) : root_(std::move(root)) {}

    // Writes `bytes` at `offset` of `rel`, its folders made as the umask
    // allows; with `cut`, the file then ends where the bytes end.
    Failure WriteAt(const std::string& rel, std::uint64_t offset, std::string_view bytes,
                    bool cut = false) const;
    // The size of `rel`; nothing when there is no such file (or it cannot
    // be reached through no link, which `failure` then says).
    std::optional<std::uint64_t> SizeOf(const std::string& rel, Failure* failure = nullptr) const;
    // Cuts `rel` to `size` bytes.
    Failure CutTo(const std::string& rel, std::uint64_t size) const;

    const std::string& Root() const { return root_; }

private:
    const std::string root_;
};

// Whether a failure is of the place itself (a link, a FIFO, a name the
// system cannot take), which no second try makes writable.
bool IsRefusedPlace(const Failure& failure);
// Whether a failure is the disk's or the quota's: worth trying again once
// there is room.
bool IsOutOfRoom(const Failure& failure);

}  // namespace tallyport::platform
