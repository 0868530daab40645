// A journal file read line by line in bounded pieces.
//
// Each line's hash (its bytes and its LF, as the next entry chains to it)
// is taken as the bytes go by, so a line longer than an entry can be is
// hashed and skipped without ever being held: a gigabyte of one hostile
// line costs the reader its buffer and no more.
#pragma once

#include <cstdint>
#include <string>

#include "platform/crypto.h"
#include "platform/failure.h"

namespace tallyport::journal {

// A line of a journal file as the check reads it: its bytes, and the hash
// the next entry chains to.
struct HashedLine {
    std::string text;  // without its LF; empty when too long
    platform::Digest hash{};
    std::uint64_t number = 0;  // 1-based
    std::uint64_t length = 0;  // its bytes, without the LF
    bool tooLong = false;
    bool ended = false;  // it has its LF
};

class JournalFileReader {
public:
    // Reads `fd`, which it does not close.
    explicit JournalFileReader(int fd) : fd_(fd) {}
    JournalFileReader(const JournalFileReader&) = delete;
    JournalFileReader& operator=(const JournalFileReader&) = delete;

    // The next line; false at the end of the file. Error() is set when a
    // read fails.
    bool Next(HashedLine& line);
    const platform::Failure& Error() const { return error_; }

private:
    bool Fill();
    void Take(HashedLine& line, const char* data, std::size_t len);

    int fd_;
    std::string buffer_ = std::string(std::size_t{256} * 1024, '\0');
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::uint64_t number_ = 0;
    bool eof_ = false;
    platform::Failure error_;
    platform::Sha256 hash_;
};

}  // namespace tallyport::journal
