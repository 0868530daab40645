#include "journal/journal_file_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/entry.h"

namespace tallyport::journal {

namespace {

constexpr std::size_t kBlocks = 16;
constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;
// Of the lines that lie whole in a block, every kLeftEvery-th is hashed as
// it is handed out rather than ahead: the thread that reads the file and
// hashes is the one the others wait for, and the caller has time to spare.
constexpr std::size_t kLeftEvery = 3;
// A block ends after this many lines, so that a file of empty lines costs
// no more hashes held than one of entries.
constexpr std::size_t kBlockLines = 1024;

}  // namespace

JournalFileReader::JournalFileReader(int fd) : fd_(fd), blocks_(kBlocks) {
    producer_ = std::thread([this] { Produce(); });
    reader_ = std::thread([this] { ReadAhead(); });
}

JournalFileReader::~JournalFileReader() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    producer_.join();
    reader_.join();
}

// The lines of [0, b.len) hashed, as far as kBlockLines of them: a block
// that has more ends after the last, and the rest is read again.
void JournalFileReader::Hash(Block& b, platform::Sha256& hash, bool& open) {
    const char* data = b.bytes.data();
    bool carried = open;  // the next line began in an earlier block
    std::size_t p = 0;
    while (p < b.len) {
        const void* lf = std::memchr(data + p, '\n', b.len - p);
        if (lf == nullptr) {
            hash.Add(data + p, b.len - p);
            open = true;
            return;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        if (!carried && b.ends.size() % kLeftEvery == kLeftEvery - 1) {
            b.ends.push_back({{}, end - 1, false});
        } else {
            hash.Add(data + p, end - p);
            b.ends.push_back({hash.Finish(), end - 1, true});
        }
        carried = false;
        open = false;
        p = end;
        if (b.ends.size() == kBlockLines) b.len = p;
    }
}

void JournalFileReader::Produce() {
    platform::Sha256 hash;
    // Read here and copied into the block: the kernel's copy straight into
    // a block that the other threads have just read costs about three times
    // a copy from this thread's own, warm buffer.
    std::string read(kBlockBytes, '\0');
    bool open = false;  // bytes of a line without its LF yet
    std::uint64_t offset = 0;
    for (std::uint64_t k = 0;; ++k) {
        Block* b = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || k - done_ < kBlocks; });
            if (stop_) return;
            b = &blocks_[k % kBlocks];
        }
        if (b->bytes.empty()) b->bytes.resize(kBlockBytes);
        b->ends.clear();
        ssize_t n;
        do {
            n = ::pread(fd_, read.data(), read.size(), static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n > 0) std::memcpy(b->bytes.data(), read.data(), static_cast<std::size_t>(n));
        b->len = n > 0 ? static_cast<std::size_t>(n) : 0;
        b->last = n <= 0;
        b->error = n < 0 ? errno : 0;
        b->startsLine = !open;
        if (b->last && open) b->ends.push_back({hash.Finish(), 0, true});
        Hash(*b, hash, open);
        offset += b->len;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            made_ = k + 1;
        }
        changed_.notify_all();
        if (b->last) return;
    }
}

void JournalFileReader::ReadAhead() {
    for (std::uint64_t k = 0;; ++k) {
        Block* b = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || made_ > k; });
            if (stop_) return;
            b = &blocks_[k % kBlocks];
        }
        ReadFiled(*b);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            read_ = k + 1;
        }
        changed_.notify_all();
        if (b->last) return;
    }
}

// The lines that lie whole in the block, read if they are filed entries;
// a line that began in an earlier block is left to the caller.
void JournalFileReader::ReadFiled(Block& b) {
    const std::size_t lines = b.last ? 0 : b.ends.size();
    b.isFiled.assign(lines, 0);
    if (b.filed.size() < lines) {
        b.filed.resize(lines);
        b.filedSha.resize(lines);
    }
    std::size_t from = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::size_t at = b.ends[i].at;
        b.isFiled[i] =
            (i > 0 || b.startsLine) &&
            ParseFiledLine(std::string_view(b.bytes.data() + from, at - from), b.filed[i]) &&
            platform::DigestOfHex(b.filed[i].sha256, b.filedSha[i]);
        from = at + 1;
    }
}

// Gives the block held back and waits for the next; false at the end.
bool JournalFileReader::NextBlock() {
    if (eof_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (block_ != nullptr) {
        ++done_;
        lock.unlock();
        changed_.notify_all();
        lock.lock();
    }
    changed_.wait(lock, [&] { return read_ > done_; });
    block_ = &blocks_[done_ % kBlocks];
    lock.unlock();
    pos_ = 0;
    end_ = 0;
    if (!block_->last) return true;
    eof_ = true;
    if (!block_->ends.empty()) last_ = block_->ends.front().hash;
    if (block_->error != 0) error_ = {nullptr, block_->error};
    return false;
}

void JournalFileReader::Take(HashedLine& line, const char* data, std::size_t len) {
    line.length += len;
    if (line.tooLong) return;
    if (line.length > kMaxEntryBytes) {
        line.tooLong = true;
        line.joined.clear();
        line.joined.shrink_to_fit();
        return;
    }
    line.joined.append(data, len);
}

bool JournalFileReader::Next(HashedLine& line) {
    line.text = {};
    line.joined.clear();
    line.length = 0;
    line.tooLong = false;
    line.ended = false;
    line.filed = nullptr;
    line.filedSha = nullptr;
    bool any = false;
    bool spans = false;           // the line began in an earlier block
    const char* whole = nullptr;  // the line, when it lies in one block
    for (;;) {
        if ((block_ == nullptr || pos_ == block_->len) && !NextBlock()) break;
        any = true;
        const char* start = block_->bytes.data() + pos_;
        // The block's LFs are known: the next one not yet passed ends the line.
        const bool lf = end_ < block_->ends.size();
        const std::size_t to = lf ? block_->ends[end_].at : block_->len;
        if (lf && !spans) {
            // The common case: the whole line in one block, used where it is.
            whole = start;
            line.length = to - pos_;
            line.tooLong = line.length > kMaxEntryBytes;
            if (!line.tooLong) line.text = std::string_view(start, to - pos_);
            if (block_->isFiled[end_] != 0) {
                line.filed = &block_->filed[end_];
                line.filedSha = &block_->filedSha[end_];
            }
        } else {
            Take(line, start, to - pos_);
            spans = true;
        }
        pos_ = to;
        if (lf) {
            ++pos_;
            line.ended = true;
            break;
        }
    }
    if (!any) return false;
    if (spans && !line.tooLong) line.text = line.joined;
    line.number = ++number_;
    if (!line.ended) {
        line.hash = last_;
    } else if (block_->ends[end_].hashed) {
        line.hash = block_->ends[end_].hash;
    } else {
        hash_.Add(whole, line.length + 1);
        line.hash = hash_.Finish();
    }
    end_ += line.ended ? 1 : 0;
    return true;
}

}  // namespace tallyport::journal
