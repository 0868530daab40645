/*
 * Compares the record files with the writes the journal tells of and names what differs: bytes
 * moved, added, removed, altered or cut off. Filed takes the writes in journal order, and Check
 * looks for each at its offset plus the file's running shift, then near that place. What one write
 * leaves open waits in `pending` until the next write to the same file, or Finish, settles it.
 * Captures are noted as they come and compared as whole files in Finish, which must follow the
 * last entry.
 */
#include "journal/record_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tallyport::journal {

namespace {

// How far around a write's place its bytes are looked for, and at how
// many line starts at most: enough for a few records removed or added.
constexpr std::uint64_t kSearchReach = std::uint64_t{16} * 1024;
constexpr std::size_t kSearchStarts = 24;

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string WriteText(const Write& w) {
    return "the write of " + Plural(w.records, "record", "records") + " (" +
           Plural(w.bytes, "byte", "bytes") + " at byte " + std::to_string(w.offset) + ", " +
           w.entry.file + " line " + std::to_string(w.entry.line) + ")";
}

}  // namespace

// One record file, open for reading, with a buffer of what was read last.
class RecordReader {
public:
    explicit RecordReader(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
            // Set after the close, which may change errno, and before error_ takes it over below.
            errno = EINVAL;
        }
        if (fd_ < 0) error_ = {nullptr, errno, {}, errno == ELOOP ? "a link stands there" : ""};
        size_ = fd_ >= 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    ~RecordReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    const std::string& Path() const { return path_; }
    bool Open() const { return fd_ >= 0; }
    // Why it is not open; the report names the file.
    const platform::Failure& Error() const { return error_; }
    std::uint64_t Size() const { return size_; }

    // The bytes at `offset` that the buffer holds (reading them when it
    // does not): at most `want`, none past the end.
    std::string_view Piece(std::uint64_t offset, std::uint64_t want) {
        if (offset < start_ || offset >= start_ + held_) Load(offset);
        // Still outside after the load means the end of the file, a read error or a file that is
        // not open; each gives an empty piece. A view returned below is good until the next load
        // overwrites the buffer.
        if (offset < start_ || offset >= start_ + held_) return {};
        const std::size_t at = static_cast<std::size_t>(offset - start_);
        return std::string_view(
            buffer_.data() + at,
            static_cast<std::size_t>(std::min<std::uint64_t>(want, held_ - at)));
    }

    // Calls `take` for each piece of [offset, offset + len); false when the
    // file ends first.
    template <typename Take>
    bool Each(std::uint64_t offset, std::uint64_t len, Take&& take) {
        while (len > 0) {
            const std::string_view piece = Piece(offset, len);
            if (piece.empty()) return false;
            take(piece);
            offset += piece.size();
            len -= piece.size();
        }
        return true;
    }

private:
    void Load(std::uint64_t offset) {
        held_ = 0;
        start_ = offset;
        if (fd_ < 0) return;
        // Only a file that is read gets a buffer: a journal may name many
        // that are not there.
        if (buffer_.empty()) buffer_.resize(kBufferBytes);
        ssize_t n;
        do {
            n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        held_ = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }

    std::string path_;
    int fd_ = -1;
    platform::Failure error_;
    std::uint64_t size_ = 0;
    static constexpr std::size_t kBufferBytes = std::size_t{256} * 1024;
    std::string buffer_;
    std::uint64_t start_ = 0;
    std::uint64_t held_ = 0;
};

RecordCheck::RecordCheck(std::string root, TreeReport& report)
    : root_(std::move(root)), report_(report) {}

// Defined here, where RecordReader is a complete type, which destroying reader_ needs.
RecordCheck::~RecordCheck() = default;

RecordReader& RecordCheck::Open(const std::string& file) {
    // One reader at a time: asking for another file destroys the one before, and references to it
    // go stale. Writes that follow each other in one file share its buffer.
    if (!reader_ || readerFile_ != file) {
        reader_ = std::make_unique<RecordReader>(root_ + "/" + file);
        readerFile_ = file;
    }
    return *reader_;
}

void RecordCheck::Report(Kind kind, const std::string& file, std::uint64_t line, std::string what) {
    report_.Add(Discrepancy{kind, file, line, std::move(what)});
}

bool RecordCheck::Names(const std::string& file) const {
    return files_.count(file) != 0 || captures_.count(file) != 0;
}

std::pair<const std::string, RecordCheck::FileState>& RecordCheck::State(std::string_view file,
                                                                         const Where& entry) {
    // A file that cannot be opened is reported for the first write that names it; later writes
    // find it here with `exists` false, and Filed drops them.
    if (const auto known = files_.find(file); known != files_.end()) return *known;
    auto& made = *files_.try_emplace(std::string(file)).first;
    RecordReader& reader = Open(made.first);
    made.second.exists = reader.Open();
    made.second.size = reader.Size();
    if (!reader.Open()) {
        Report(Kind::kMissingFile, made.first, 0,
               reader.Error().Reason() + "; " + entry.file + " line " + std::to_string(entry.line) +
                   " names it");
    }
    return made;
}

std::uint64_t RecordCheck::LineAt(const std::string& file, FileState& st, std::uint64_t offset) {
    if (offset < st.linePos) {
        st.linePos = 0;
        st.lineNo = 1;
    }
    std::uint64_t lines = 0;
    Open(file).Each(st.linePos, offset - st.linePos, [&](std::string_view piece) {
        lines += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
    });
    st.linePos = offset;
    st.lineNo += lines;
    return st.lineNo;
}

bool RecordCheck::Matches(const std::string& file, FileState& st, std::uint64_t at,
                          const Write& w) {
    if (at + w.bytes > st.size) return false;
    const bool whole =
        Open(file).Each(at, w.bytes, [&](std::string_view piece) { hash_.Add(piece); });
    // Finish stands first so that it runs even when the file ended early: hash_ serves the next
    // write too, and && would skip the call if `whole` came first and were false.
    return hash_.Finish() == w.sha && whole;
}

// A write holds whole records, so its bytes can only stand at a line start
// and end in an LF: those places near `at` are tried, nearest first.
std::optional<std::uint64_t> RecordCheck::Search(const std::string& file, FileState& st,
                                                 std::uint64_t at, const Write& w) {
    // Also keeps the subtractions below from going under zero: st.size - w.bytes, and p + w.bytes
    // - 1 for an empty write at 0.
    if (w.bytes == 0 || w.bytes > st.size) return std::nullopt;
    // For a place of 20000, starts from 3616 to 36384 are looked at, or fewer when the file ends
    // sooner.
    const std::uint64_t from = at > kSearchReach ? at - kSearchReach : 0;
    const std::uint64_t to = std::min(st.size - w.bytes, at + kSearchReach);
    if (to < from) return std::nullopt;
    std::vector<std::uint64_t> starts;
    std::string window;
    // Read from one byte earlier, so that an LF just before `from` is seen; at 0 the file's own
    // start counts as a line start.
    Open(file).Each(from == 0 ? 0 : from - 1, to - from + (from == 0 ? 0 : 1),
                    [&](std::string_view piece) { window.append(piece); });
    const std::uint64_t base = from == 0 ? 0 : from - 1;
    for (std::uint64_t p = from; p <= to && p - base <= window.size(); ++p) {
        if (p != at && (p == 0 || window[p - base - 1] == '\n')) starts.push_back(p);
    }
    const auto distance = [at](std::uint64_t p) { return p > at ? p - at : at - p; };
    // The starts are in file order and the sort is stable, so of two equally far away the earlier
    // is tried first.
    std::stable_sort(starts.begin(), starts.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return distance(a) < distance(b); });
    if (starts.size() > kSearchStarts) starts.resize(kSearchStarts);
    for (const std::uint64_t p : starts) {
        const std::string_view last = Open(file).Piece(p + w.bytes - 1, 1);
        if (last == "\n" && Matches(file, st, p, w)) return p;
    }
    return std::nullopt;
}

void RecordCheck::Filed(std::string_view name, const Write& w) {
    auto& [file, st] = State(name, w.entry);
    if (!st.exists) return;
    // The first write sets where the journal's part of the file begins. What lies before it is not
    // taken for added bytes; FinishFile tells it as unjournaled.
    if (!st.seen) {
        st.seen = true;
        st.firstOffset = w.offset;
        st.end = w.offset;
    }
    Check(file, st, w);
}

void RecordCheck::Check(const std::string& file, FileState& st, const Write& w) {
    // Comes first because it may change the shift the place is worked out with. With a shift of
    // 20, a write journaled at 500 is looked for at 520; a place below 0 becomes 0.
    if (SettleFoundAhead(file, st, w)) return;
    const std::int64_t placed = static_cast<std::int64_t>(w.offset) + st.shift;
    const std::uint64_t at = placed > 0 ? static_cast<std::uint64_t>(placed) : 0;
    if (st.truncated) return;
    if (Matches(file, st, at, w)) return Found(file, st, w, at, at);
    if (const auto found = Search(file, st, at, w)) return Found(file, st, w, at, *found);
    if (at + w.bytes > st.size) return Truncated(file, st, w, at);
    Missed(file, st, w, at);
}

// A write found after its place leaves bytes before it unexplained: added
// ones, or the next write's, swapped with it. This write tells which.
bool RecordCheck::SettleFoundAhead(const std::string& file, FileState& st, const Write& w) {
    if (!st.pending || !st.pending->foundAt) return false;
    const Pending p = *st.pending;
    st.pending.reset();
    const std::uint64_t found = *p.foundAt;
    // Say 30 bytes were due at 100 but stand at 150. If this write has 50 bytes and stands at 100,
    // the two are swapped: together they fill 100 to 180, so the shift stays as it was.
    if (found == p.expected + w.bytes && Matches(file, st, p.expected, w)) {
        Report(Kind::kMoved, file, LineAt(file, st, p.expected),
               "swapped: " + WriteText(w) + " stands before " + WriteText(p.write));
        st.end = found + p.write.bytes;
        return true;
    }
    Report(Kind::kAdded, file, LineAt(file, st, p.expected),
           Plural(found - p.expected, "byte", "bytes") + " that no entry accounts for, before " +
               WriteText(p.write));
    // The bytes in between are extra, so later writes lie that much further on. Returning false
    // lets Check go on with this write under the new shift.
    st.shift += static_cast<std::int64_t>(found - p.expected);
    st.end = found + p.write.bytes;
    return false;
}

void RecordCheck::Found(const std::string& file, FileState& st, const Write& w, std::uint64_t at,
                        std::uint64_t found) {
    // Neither end nor shift changes yet: SettleFoundAhead decides at the next write what they
    // become.
    if (found > at && !st.pending) {
        st.pending = Pending{w, at, found};
        return;
    }
    // A write pending here was missed, since Check has settled one found ahead. This write's place
    // tells what befell it: due at 140 and found at 132, 8 bytes have gone from the missed one;
    // found at 140, its bytes changed but not their number.
    if (st.pending) {
        const Pending p = *st.pending;
        st.pending.reset();
        const std::uint64_t line = LineAt(file, st, p.expected);
        if (found < at) {
            Report(Kind::kRemoved, file, line,
                   Plural(at - found, "byte", "bytes") + " gone from " + WriteText(p.write));
        } else if (found > at) {
            Report(Kind::kAdded, file, line,
                   Plural(found - at, "byte", "bytes") + " added within " + WriteText(p.write));
        } else {
            Report(Kind::kAltered, file, line, "the bytes differ from " + WriteText(p.write));
        }
    } else if (found > st.end) {
        Report(Kind::kAdded, file, LineAt(file, st, st.end),
               Plural(found - st.end, "byte", "bytes") + " that no entry accounts for, before " +
                   WriteText(w));
    } else if (found < at) {
        Report(Kind::kRemoved, file, LineAt(file, st, found),
               Plural(at - found, "byte", "bytes") + " gone before " + WriteText(w));
    }
    // Later writes are expected to have moved as far as this one.
    st.shift += static_cast<std::int64_t>(found) - static_cast<std::int64_t>(at);
    st.end = found + w.bytes;
}

// Not where it should be, nor near: changed, or the first of more.
void RecordCheck::Missed(const std::string& file, FileState& st, const Write& w, std::uint64_t at) {
    // After two misses in a row nothing shows whether the first changed its length, so it is told
    // as altered.
    ReportPending(file, st);
    st.pending = Pending{w, at, std::nullopt};
    st.end = at + w.bytes;
}

void RecordCheck::Truncated(const std::string& file, FileState& st, const Write& w,
                            std::uint64_t at) {
    // With a missed write before this one, the file may fall short because bytes went there, so
    // the loss is told of that write and not as a cut end.
    if (st.pending) {
        const Pending p = *st.pending;
        st.pending.reset();
        Report(Kind::kRemoved, file, LineAt(file, st, p.expected),
               "bytes gone from " + WriteText(p.write) + " or after it");
        return;
    }
    // From now on Check passes over this file's writes, and FinishFile does not look for bytes
    // after the last one.
    st.truncated = true;
    Report(
        Kind::kTruncated, file, LineAt(file, st, std::min(at, st.size)),
        "the file ends at byte " + std::to_string(st.size) + ", inside or before " + WriteText(w));
}

void RecordCheck::ReportPending(const std::string& file, FileState& st) {
    if (!st.pending) return;
    const Pending p = *st.pending;
    st.pending.reset();
    // Reached from FinishFile, as Check settles a write found ahead before it can call Missed. No
    // write follows, so the shift is left alone.
    if (p.foundAt) {
        Report(Kind::kAdded, file, LineAt(file, st, p.expected),
               Plural(*p.foundAt - p.expected, "byte", "bytes") +
                   " that no entry accounts for, before " + WriteText(p.write));
        st.end = *p.foundAt + p.write.bytes;
        return;
    }
    Report(Kind::kAltered, file, LineAt(file, st, p.expected),
           "the bytes differ from " + WriteText(p.write));
}

void RecordCheck::FinishFile(const std::string& file, FileState& st) {
    if (!st.exists || !st.seen) return;
    // Must come first: it may move st.end, which the test for trailing bytes reads.
    ReportPending(file, st);
    if (!st.truncated && st.end < st.size) {
        Report(Kind::kAdded, file, LineAt(file, st, st.end),
               Plural(st.size - st.end, "byte", "bytes") +
                   " after the last journaled write, which no entry accounts for");
    }
    if (st.firstOffset > 0) {
        // LineAt gives the line that begins at firstOffset, so one less is the number of lines
        // before it.
        const std::uint64_t lines = LineAt(file, st, st.firstOffset) - 1;
        report_.Add(Unjournaled{file, st.firstOffset, lines,
                                "written before the journal began (before its first write)"});
    }
}

void RecordCheck::Captured(std::string_view file, const Write& whole) {
    // A later entry for the same file replaces the earlier one, so the file is compared with its
    // latest capture.
    if (const auto known = captures_.find(file); known != captures_.end()) {
        known->second = whole;
    } else {
        captures_.emplace(std::string(file), whole);
    }
}

void RecordCheck::CheckCapture(const std::string& file, const Write& whole) {
    RecordReader& reader = Open(file);
    const std::string said = "; " + whole.entry.file + " line " + std::to_string(whole.entry.line);
    if (!reader.Open()) return Report(Kind::kMissingFile, file, 0, reader.Error().Reason() + said);
    // The size is compared first: it needs no reading, and once it is equal the hash covers the
    // whole file.
    if (reader.Size() != whole.bytes) {
        return Report(Kind::kCapture, file, 0,
                      Plural(reader.Size(), "byte", "bytes") + ", the capture entry says " +
                          std::to_string(whole.bytes) + said);
    }
    platform::Sha256 hash;
    reader.Each(0, whole.bytes, [&](std::string_view piece) { hash.Add(piece); });
    if (hash.Finish() != whole.sha) {
        Report(Kind::kCapture, file, 0, "the bytes differ from the capture entry's hash" + said);
    }
}

void RecordCheck::Finish() {
    for (auto& [file, st] : files_) FinishFile(file, st);
    for (const auto& [file, whole] : captures_) CheckCapture(file, whole);
}

}  // namespace tallyport::journal
