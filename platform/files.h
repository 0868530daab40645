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

// Creates one folder level. Whether it already existed or could not be made
// is not looked at here: a folder that is missing shows up as the open
// failure of the file below it, which names the path.
void MakeFolder(const std::string& path);
// Creates every missing level of `path`, new ones with mode 0700.
void MakeFolders(const std::string& path);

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

// Open, write (nothing when len is 0) and close.
IoStatus WriteFile(const std::string& path, FileWriter::Mode mode, const char* data,
                   std::size_t len);

}  // namespace tallyport::platform
