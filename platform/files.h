// Folders and record files.
//
// A record file is opened, written and closed within one wake-up of the
// station, so nothing stays open between them. Bytes go to disk
// unchanged. Every failure comes back as a Failure naming the step that
// failed and the system's reason, for the station to report; nothing here
// throws or prints.
//
// What the instrument names must not reach outside the data tree or stop
// the station, so every open here refuses a link at the name itself (the
// folders above it may be links: the data root often is one), never waits
// (a FIFO without a reader is refused at once), and refuses anything that
// is not a regular file. A write either lands whole or leaves the file as
// it was: a short write on a full disk is cut back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace tallyport::platform {

// The folder that holds the file `path`: "." for a bare name, "/" for one
// at the top.
std::string FolderOf(const std::string& path);

// Creates `path` and every missing level above it, new ones with `mode`
// (less the umask). Ok when the folder is there afterwards, else the
// "mkdir" of the level that could not be made, with its errno.
Failure MakeFolders(const std::string& path, unsigned mode = 0700);
// Creates `folder` and every missing level above it, as the umask allows,
// but only when it lies at or below `root` (the root's own parents are made
// too: a home that is not there yet). Nothing is made for a folder outside
// `root` (EACCES). Ok, or the level that could not be made and why.
Failure MakeFoldersBelow(const std::string& root, const std::string& folder);

// Opens `path` for writing with `flags` (O_WRONLY and O_CREAT, say) as
// every file here is opened: made as the umask allows, never through a link
// at its name, never waiting, and only a regular file. The descriptor in
// `fd`, or -1 and why not; `size`, when given, is the file's length.
Failure OpenRegularFile(const std::string& path, int flags, int& fd,
                        std::uint64_t* size = nullptr);

class FileWriter {
public:
    enum class Mode {
        Append,     // created when missing, kept when present, written at its end
        CreateAnew  // created, and emptied when present
    };

    FileWriter() = default;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter();

    Failure Open(const std::string& path, Mode mode);
    // All of `data`, or nothing: what a failing write left is cut off again.
    Failure Write(const char* data, std::size_t len);
    // `data` is pieces that end at the offsets `ends` (ascending, the last
    // one len). Writes them all; on a failure what landed is cut back to
    // the end of the last whole piece, and `whole` says how many landed.
    Failure WritePieces(const char* data, const std::vector<std::size_t>& ends, std::size_t& whole);
    Failure Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Whether the open file still has a name: false once it was deleted
    // (or is not open).
    bool StillLinked() const;
    // The file's length when it was opened (0 when made anew): where an
    // append begins.
    std::uint64_t SizeAtOpen() const { return sizeAtOpen_; }

private:
    int fd_ = -1;
    std::uint64_t sizeAtOpen_ = 0;
};

// Takes an exclusive flock on `path` (made when missing, mode 0600, never
// through a link at its name) without waiting. `fd` is the descriptor that
// holds it, or -1: held by another (the status is ok) or failed (it says
// why). The lock goes when the descriptor is closed.
Failure TryLockFile(const std::string& path, int& fd);

// All of `data` to the open file `fd`, or nothing: what a failing write left
// is cut off again. For a file the station did not open itself (stdout).
Failure WriteWhole(int fd, const char* data, std::size_t len);

// Open, write (nothing when len is 0) and close; `offset`, when given, says
// where the write began.
Failure WriteFile(const std::string& path, FileWriter::Mode mode, const char* data, std::size_t len,
                  std::uint64_t* offset = nullptr);

}  // namespace tallyport::platform
