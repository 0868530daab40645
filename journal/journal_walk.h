// A port's journal read forward, entry by entry, day file after day file:
// how the publisher finds what the broker has not yet taken, after a lost
// connection, a restart or a collector's request, with no queue of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallyport {

// Where a port's journal has been read to: just after entry `seq`, which
// ends at `offset` of `file` (relative to the data root). Seq 0: nothing
// read yet.
struct JournalPlace {
    std::uint64_t seq = 0;
    std::string file;
    std::uint64_t offset = 0;
};

struct JournalLine {
    std::string text;  // with its LF
    std::uint64_t seq = 0;
    std::string file;
    std::uint64_t end = 0;  // the offset after it
};

class JournalWalk {
public:
    JournalWalk(std::string dataRoot, int port);

    // The next entry read is the one after `place`, found at its offset
    // when the file still holds it there, else looked for by its seq.
    void After(const JournalPlace& place);
    // The next entry read is entry `seq`, or the first one after it.
    void From(std::uint64_t seq);
    // The port's latest entry went into `file` (relative to the data root):
    // a walk at the end of that file has no later day file to look for, so
    // the folder is listed again only when a day begins.
    void Wrote(const std::string& file) { latest_ = file; }
    // The next whole entry; false when there is none yet.
    bool Next(JournalLine& line);
    // The port's day files, relative to the data root, oldest first.
    std::vector<std::string> DayFiles() const;

private:
    bool Fill();
    bool MoveToNextFile();
    void Reset(const std::string& file, std::uint64_t offset);
    std::uint64_t FirstSeqOf(const std::string& file) const;

    const std::string root_;
    const int port_;
    std::string file_;          // empty: before the first day file
    std::uint64_t offset_ = 0;  // of buffer_'s first byte
    std::string buffer_;
    std::size_t used_ = 0;
    std::uint64_t skipBelow_ = 0;  // entries before this seq are passed over
    std::string latest_;           // where the latest entry went; empty: not known
};

// The seq of a journal line, from its first key.
std::uint64_t SeqOfLine(const std::string& line);

}  // namespace tallyport
