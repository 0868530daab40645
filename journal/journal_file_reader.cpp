#include "journal/journal_file_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/entry.h"

namespace tallyport::journal {

bool JournalFileReader::Fill() {
    if (eof_) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = {nullptr, errno};
        eof_ = true;
        return false;
    }
}

void JournalFileReader::Take(HashedLine& line, const char* data, std::size_t len) {
    hash_.Add(data, len);
    line.length += len;
    if (line.tooLong) return;
    if (line.length > kMaxEntryBytes) {
        line.tooLong = true;
        line.text.clear();
        line.text.shrink_to_fit();
        return;
    }
    line.text.append(data, len);
}

bool JournalFileReader::Next(HashedLine& line) {
    line.text.clear();
    line.length = 0;
    line.tooLong = false;
    line.ended = false;
    bool any = false;
    for (;;) {
        if (pos_ == len_ && !Fill()) break;
        any = true;
        const char* start = buffer_.data() + pos_;
        const void* lf = std::memchr(start, '\n', len_ - pos_);
        const std::size_t n = lf ? static_cast<const char*>(lf) - start : len_ - pos_;
        Take(line, start, n);
        pos_ += n;
        if (lf != nullptr) {
            hash_.Add("\n", 1);
            ++pos_;
            line.ended = true;
            break;
        }
    }
    if (!any) return false;
    line.number = ++number_;
    line.hash = hash_.Finish();
    return true;
}

}  // namespace tallyport::journal
