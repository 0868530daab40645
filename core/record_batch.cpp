/*
 * Keeps a wake-up's bytes in one string, with entries that refer to them by offset and to their
 * files by index.
 */
#include "core/record_batch.h"

namespace tallyport {

void RecordBatch::Add(std::size_t begin, const LocalTime& takenAt, std::uint32_t file,
                      Shown shown) {
    BatchEntry e;
    e.begin = static_cast<std::uint32_t>(begin);
    // Everything from `begin` to the end belongs to the entry: with `begin` 40 and 52 bytes held,
    // its size is 12.
    e.size = static_cast<std::uint32_t>(bytes_.size() - begin);
    e.takenAt = takenAt;
    e.file = file;
    e.shown = shown;
    e.fate = file == kNoTarget ? Fate::kNoFile : Fate::kWaiting;
    entries_.push_back(e);
}

// A wake-up's records mostly go to one or two files: the newest is looked
// at first.
std::uint32_t RecordBatch::Target(const std::string& path, bool makeFolders, bool capture) {
    for (std::size_t i = targets_.size(); i-- > 0;) {
        const FileTarget& t = targets_[i];
        // The same path with other flags becomes a target of its own.
        if (t.path == path && t.makeFolders == makeFolders && t.capture == capture) {
            return static_cast<std::uint32_t>(i);
        }
    }
    targets_.push_back({path, makeFolders, capture});
    return static_cast<std::uint32_t>(targets_.size() - 1);
}

bool RecordBatch::IsShown(const BatchEntry& e) {
    switch (e.shown) {
        case Shown::kNever:
            return false;
        case Shown::kIfFiled:
            // An entry still kWaiting is not shown, so the files must set fates first.
            return e.fate == Fate::kFiled || e.fate == Fate::kHeld;
        case Shown::kAlways:
            return true;
    }
    return false;
}

std::string_view RecordBatch::ShownText(const BatchEntry& e) const {
    const std::string_view bytes = BytesOf(e);
    // Without a NUL, find gives npos and substr keeps the whole entry.
    return bytes.substr(0, bytes.find('\0'));
}

// All three go together, since entries hold offsets and indexes into the others.
void RecordBatch::Clear() {
    bytes_.clear();
    entries_.clear();
    targets_.clear();
}

}  // namespace tallyport
