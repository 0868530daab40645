// A journal file read line by line in bounded pieces.
//
// Each line's hash (its bytes and its LF, as the next entry chains to it)
// is taken as the bytes go by, so a line longer than an entry can be is
// hashed and skipped without ever being held: a gigabyte of one hostile
// line costs the reader its buffers and no more.
//
// The file is read and its lines hashed on a thread of the reader's own,
// and the lines that are filed entries as the journal writes them are
// read as such on another, a few blocks ahead of the lines handed out:
// hashing and reading every line are the larger part of checking a
// journal, and so the check of one line goes on while the next ones are
// hashed and read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "journal/entry.h"
#include "platform/crypto.h"
#include "platform/failure.h"

namespace tallyport::journal {

// A line of a journal file as the check reads it: its bytes, and the hash
// the next entry chains to.
struct HashedLine {
    // Without its LF; empty when too long. It lasts until the next line is
    // read: in the reader's block, or in `joined` when it spans two.
    std::string_view text;
    std::string joined;
    platform::Digest hash{};
    std::uint64_t number = 0;  // 1-based
    std::uint64_t length = 0;  // its bytes, without the LF
    bool tooLong = false;
    bool ended = false;  // it has its LF
    // The line read as a filed entry (ParseFiledLine), with the digest its
    // sha256 spells, when it is one and lies in one block; else nullptr,
    // and the caller reads `text` itself. It lasts as `text` does.
    const FiledLine* filed = nullptr;
    const platform::Digest* filedSha = nullptr;
};

class JournalFileReader {
public:
    // Reads `fd` (a regular file, from its start), which it does not close.
    explicit JournalFileReader(int fd);
    ~JournalFileReader();
    JournalFileReader(const JournalFileReader&) = delete;
    JournalFileReader& operator=(const JournalFileReader&) = delete;

    // The next line; false at the end of the file. Error() is set when a
    // read fails.
    bool Next(HashedLine& line);
    const platform::Failure& Error() const { return error_; }

private:
    // Some bytes of the file and the hashes of the lines that end in them.
    // The last block holds no bytes: it says why the file ends, with the
    // hash of a last line that has no LF.
    struct Block {
        std::string bytes;
        std::size_t len = 0;
        struct End {
            platform::Digest hash;  // of the line that ends here
            std::size_t at;         // its LF
            bool hashed;            // else the line is hashed as it is handed out
        };
        std::vector<End> ends;
        bool startsLine = false;  // its first byte is a line's
        // For each line that ends here, whether it is a filed entry as the
        // journal writes them with a digest for its sha256, and what it says.
        std::vector<std::uint8_t> isFiled;
        std::vector<FiledLine> filed;
        std::vector<platform::Digest> filedSha;
        bool last = false;
        int error = 0;
    };

    void Produce();
    void ReadAhead();
    void ReadFiled(Block& b);
    void Hash(Block& b, platform::Sha256& hash, bool& open);
    bool NextBlock();
    void Take(HashedLine& line, const char* data, std::size_t len);

    int fd_;
    std::vector<Block> blocks_;
    // Blocks made and blocks given back, counted from the start: the block
    // k is blocks_[k % blocks_.size()].
    std::uint64_t made_ = 0;
    std::uint64_t read_ = 0;  // blocks whose filed entries are read
    std::uint64_t done_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread producer_;
    std::thread reader_;

    // The reading side's place: in the block done_, if any is held.
    Block* block_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;  // the next of the block's hashes
    bool eof_ = false;
    platform::Digest last_{};  // the hash of a last line without its LF
    platform::Sha256 hash_;    // for the lines left to this side
    std::uint64_t number_ = 0;
    platform::Failure error_;
};

}  // namespace tallyport::journal
