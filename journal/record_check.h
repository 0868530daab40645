// The record files checked against the `filed` and `capture` entries.
//
// Writes to one file come in the order they were made, so each file keeps
// a small state as the journal goes by: where its journaled bytes should
// stand (a shift, once bytes were removed or added), how far they reach,
// and at most one write that did not match where it should. The next write
// of the file tells what happened to it: still in place but different
// (altered), found earlier or later (bytes removed or added), or swapped
// with its neighbour. Nothing about a file is held but that state, so a
// file of a million records costs what a file of ten does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "journal/verify.h"
#include "platform/crypto.h"

namespace tallyport::journal {

// A journal line, for reports.
struct Where {
    std::string file;  // relative to the data root
    std::uint64_t line = 0;
};

struct Write {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    platform::Digest sha{};
    Where entry;
};

class RecordReader;

class RecordCheck {
public:
    RecordCheck(std::string root, TreeReport& report);
    ~RecordCheck();
    RecordCheck(const RecordCheck&) = delete;
    RecordCheck& operator=(const RecordCheck&) = delete;

    // `file` is relative to the data root and below it.
    void Filed(std::string_view file, const Write& write);
    void Captured(std::string_view file, const Write& whole);
    // Settles what the last writes left open, and checks the captures.
    void Finish();
    // Whether an entry named `file` (relative to the data root).
    bool Names(const std::string& file) const;

private:
    struct Pending {
        Write write;
        std::uint64_t expected = 0;  // where it should have stood
        std::optional<std::uint64_t> foundAt;
    };
    struct FileState {
        bool exists = false;
        std::uint64_t size = 0;
        std::uint64_t firstOffset = 0;
        bool seen = false;
        std::int64_t shift = 0;
        std::uint64_t end = 0;  // where the journaled bytes reach
        std::optional<Pending> pending;
        bool truncated = false;
        std::uint64_t linePos = 0;  // a known line start: its offset
        std::uint64_t lineNo = 1;   // and its line number
    };

    // The file's state, made at its first write; its name, as kept.
    std::pair<const std::string, FileState>& State(std::string_view file, const Where& entry);
    void Check(const std::string& file, FileState& st, const Write& w);
    bool SettleFoundAhead(const std::string& file, FileState& st, const Write& w);
    void Missed(const std::string& file, FileState& st, const Write& w, std::uint64_t at);
    void Found(const std::string& file, FileState& st, const Write& w, std::uint64_t at,
               std::uint64_t found);
    void Truncated(const std::string& file, FileState& st, const Write& w, std::uint64_t at);
    void ReportPending(const std::string& file, FileState& st);
    void FinishFile(const std::string& file, FileState& st);
    void CheckCapture(const std::string& file, const Write& whole);

    bool Matches(const std::string& file, FileState& st, std::uint64_t at, const Write& w);
    std::optional<std::uint64_t> Search(const std::string& file, FileState& st, std::uint64_t at,
                                        const Write& w);
    std::uint64_t LineAt(const std::string& file, FileState& st, std::uint64_t offset);
    RecordReader& Open(const std::string& file);
    void Report(Kind kind, const std::string& file, std::uint64_t line, std::string what);

    std::string root_;
    TreeReport& report_;
    std::map<std::string, FileState, std::less<>> files_;
    std::map<std::string, Write, std::less<>> captures_;  // the last entry for each name
    std::unique_ptr<RecordReader> reader_;                // the file read last
    std::string readerFile_;                              // its name below the root
    platform::Sha256 hash_;                               // reused: each Finish starts it again
};

}  // namespace tallyport::journal
