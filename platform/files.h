// Folders and record files.
//
// A record file is opened, written and closed within the handling of one
// record, so nothing stays open between timer ticks. Bytes go to disk
// unchanged. Every failure comes back as an IoStatus naming the step that
// failed and the system's reason, for the station to report; nothing here
// throws or prints.
#pragma once

#include <cstddef>
#include <string>

namespace tallyport::platform {

struct IoStatus {
    const char* op = nullptr;  // "open", "write", "close"; null when all went well
    int err = 0;               // errno of the failing step

    bool ok() const { return op == nullptr; }
    std::string Reason() const;  // "write: No space left on device"
};

// Creates every missing level of `path`, new ones with mode 0700.
void MakeFolders(const std::string& path);
// Creates `root` and every level of `folder` below it, as the umask allows.
// Whether a level already existed or could not be made is not looked at
// here: a folder that is missing shows up as the open failure of the file
// below it, which names the path. Nothing is made for a folder outside
// `root`.
void MakeFoldersBelow(const std::string& root, const std::string& folder);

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

    IoStatus Open(const std::string& path, Mode mode);
    IoStatus Write(const char* data, std::size_t len);
    IoStatus Close();

private:
    int fd_ = -1;
};

// Opens `path` in `file`. Only when the open finds a folder on the way
// missing are the folders from `root` down to the file's own made, and the
// open tried once more: folders that are there cost nothing, and one deleted
// meanwhile comes back with the next file.
IoStatus OpenMakingFolders(FileWriter& file, const std::string& path, FileWriter::Mode mode,
                           const std::string& root);

// Open (making folders below `root` as OpenMakingFolders does), write
// (nothing when len is 0) and close.
IoStatus WriteFile(const std::string& path, FileWriter::Mode mode, const char* data,
                   std::size_t len, const std::string& root);

}  // namespace tallyport::platform
