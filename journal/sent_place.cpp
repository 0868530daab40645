/*
 * Keeps a journal place as one line of text, seq, offset and file name, replaced whole by a rename
 * and read back as an empty place when it does not parse.
 */
#include "journal/sent_place.h"

#include <cerrno>
#include <cstdio>

#include "platform/file_ranges.h"
#include "platform/files.h"

namespace tallyport {

std::string SentPlacePath(const std::string& stateDir, int port) {
    return stateDir + "/broker/COM" + std::to_string(port) + ".sent";
}

JournalPlace LoadSentPlace(const std::string& path) {
    std::string text;
    platform::ReadRange(path, 0, 4096, text);
    JournalPlace place;
    unsigned long long seq = 0, offset = 0;
    int used = 0;
    // %n is not counted in the result, so 2 means both numbers were read. For "12 340 a b" `used`
    // is 7, where the name starts, so a name may hold spaces.
    if (std::sscanf(text.c_str(), "%llu %llu %n", &seq, &offset, &used) != 2 || used <= 0) {
        return place;
    }
    std::string file = text.substr(static_cast<std::size_t>(used));
    while (!file.empty() && file.back() == '\n') file.pop_back();
    if (file.empty()) return place;
    place.seq = seq;
    place.offset = offset;
    place.file = file;
    return place;
}

platform::Failure SaveSentPlace(const std::string& path, const JournalPlace& place) {
    const std::string text =
        std::to_string(place.seq) + " " + std::to_string(place.offset) + " " + place.file + "\n";
    const platform::Failure made = platform::MakeFolders(platform::FolderOf(path));
    if (!made.ok()) return {nullptr, made.code, platform::FolderOf(path)};
    // In the same folder as the target, so the rename replaces the old file in one step; a failed
    // write leaves the old place standing.
    const std::string temporary = path + ".new";
    platform::Failure written = platform::WriteFile(
        temporary, platform::FileWriter::Mode::CreateAnew, text.data(), text.size());
    if (!written.ok()) {
        written.object = temporary;
        return written;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return {nullptr, errno, path};
    return {};
}

}  // namespace tallyport
