#include "core/record_outlets.h"

namespace tallyport {

void RecordOutlets::FileWaiting() {
    files_.File(batch_, filedUpTo_);
    filedUpTo_ = batch_.entries().size();
}

Fate RecordOutlets::WriteNow(const std::string& path, RecordFiles::Mode mode,
                             std::string_view bytes, bool makeFolders) {
    File();
    return files_.WriteNow(path, mode, bytes.data(), bytes.size(), makeFolders);
}

void RecordOutlets::HandToOthers() {
    for (RecordOutlet* outlet : others_) outlet->Take(batch_);
    batch_.Clear();
    filedUpTo_ = 0;
}

}  // namespace tallyport
