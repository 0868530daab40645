#include "journal/journal_walk.h"

#include <cstdint>

#include <algorithm>
#include <system_error>

#include "journal/journal_tree.h"
#include "platform/file_ranges.h"

namespace tallyport {
namespace {

constexpr std::size_t kReadBytes = std::size_t{256} * 1024;

}  // namespace

std::uint64_t SeqOfLine(const std::string& line) {
    constexpr char kKey[] = "{\"seq\":";
    if (line.compare(0, sizeof kKey - 1, kKey) != 0) return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = sizeof kKey - 1; i < line.size() && line[i] >= '0' && line[i] <= '9';
         ++i) {
        const auto digit = static_cast<std::uint64_t>(line[i] - '0');
        // Past what a seq can be: no seq at all, rather than one wrapped round.
        if (seq > (UINT64_MAX - digit) / 10) return 0;
        seq = seq * 10 + digit;
    }
    return seq;
}

JournalWalk::JournalWalk(std::string dataRoot, int port)
    : root_(std::move(dataRoot)), port_(port) {}

std::vector<std::string> JournalWalk::DayFiles() const {
    std::vector<std::string> files;
    for (const journal::JournalDay& day : journal::ListPortJournal(root_, port_)) {
        files.push_back(day.path);
    }
    return files;
}

void JournalWalk::Reset(const std::string& file, std::uint64_t offset) {
    file_ = file;
    offset_ = offset;
    buffer_.clear();
    used_ = 0;
}

std::uint64_t JournalWalk::FirstSeqOf(const std::string& file) const {
    std::string head;
    platform::ReadRange(root_ + "/" + file, 0, 64, head);
    return SeqOfLine(head);
}

void JournalWalk::After(const JournalPlace& place) {
    if (place.seq == 0) return From(1);
    std::string before;
    const std::uint64_t look = std::min<std::uint64_t>(place.offset, std::uint64_t{64} * 1024);
    platform::ReadRange(root_ + "/" + place.file, place.offset - look, look, before);
    // The entry that ends at the offset is the one named: its line starts
    // after the LF before it.
    if (before.size() == look && !before.empty() && before.back() == '\n') {
        const std::size_t start = before.find_last_of('\n', before.size() - 2);
        const std::string last = before.substr(start == std::string::npos ? 0 : start + 1);
        if ((start != std::string::npos || look == place.offset) && SeqOfLine(last) == place.seq) {
            Reset(place.file, place.offset);
            skipBelow_ = place.seq + 1;
            return;
        }
    }
    From(place.seq + 1);
}

void JournalWalk::From(std::uint64_t seq) {
    const std::vector<std::string> files = DayFiles();
    std::string start;
    for (const std::string& f : files) {
        const std::uint64_t first = FirstSeqOf(f);
        if (first != 0 && first > seq) break;
        start = f;
    }
    if (start.empty() && !files.empty()) start = files.front();
    Reset(start, 0);
    skipBelow_ = seq;
}

bool JournalWalk::Fill() {
    if (file_.empty()) return false;
    buffer_.erase(0, used_);
    offset_ += used_;
    used_ = 0;
    std::string more;
    platform::ReadRange(root_ + "/" + file_, offset_ + buffer_.size(), kReadBytes, more);
    buffer_ += more;
    return !more.empty();
}

bool JournalWalk::MoveToNextFile() {
    if (!latest_.empty() && latest_ == file_) return false;
    const std::vector<std::string> files = DayFiles();
    const auto later = std::upper_bound(files.begin(), files.end(), file_);
    if (later == files.end()) return false;
    // A later day file means this one is complete: whatever it still had
    // was read before the move.
    if (Fill() || buffer_.find('\n', used_) != std::string::npos) return true;
    Reset(*later, 0);
    return true;
}

bool JournalWalk::Next(JournalLine& line) {
    if (file_.empty()) {
        const std::vector<std::string> files = DayFiles();
        if (files.empty()) return false;
        Reset(files.front(), 0);
    }
    for (;;) {
        const std::size_t lf = buffer_.find('\n', used_);
        if (lf == std::string::npos) {
            if (Fill()) continue;
            if (!MoveToNextFile()) return false;
            continue;
        }
        line.text = buffer_.substr(used_, lf + 1 - used_);
        used_ = lf + 1;
        line.seq = SeqOfLine(line.text);
        line.file = file_;
        line.end = offset_ + used_;
        if (line.seq >= skipBelow_) return true;
    }
}

}  // namespace tallyport
