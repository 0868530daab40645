// `tallyport verify`: the journal read against the record files.
//
// It answers three questions about a data root, a port's journal folder or
// some journal files: are the records complete and unchanged (every filed
// write's bytes in place, nothing in the files that no entry accounts
// for), is the journal itself whole (chain, sequence, seals), and where are
// the gaps (station not running, port away, disk full) and why.
//
// Everything is read as a stream: the journal line by line, the record
// files in pieces, so a day of a million records costs what a day of ten
// does, and a hostile line costs no more than a normal one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace tallyport::journal {

// What is wrong, as the report names it.
enum class Kind {
    kAltered,         // a write's bytes are in place but differ
    kRemoved,         // bytes of a write are gone from its file
    kAdded,           // bytes in a record file that no entry accounts for
    kMoved,           // two writes' bytes swapped places
    kTruncated,       // a file ends before its journaled bytes do
    kMissingFile,     // a file an entry names is not there
    kUnnamedFile,     // a record file of a journaled port and day no entry names
    kCapture,         // a captured file is not what its entry says
    kUnreadable,      // a journal line that is not an entry
    kEdited,          // an entry's bytes are not those the next entry chained to
    kEntriesMissing,  // the sequence has a hole
    kOrder,           // the sequence repeats or goes back
    kSeal,            // a seal whose signature does not verify
    kForeignKey,      // a seal by a key that is not trusted
    kKeysDiffer,      // the seals of one tree name more than one key
};
const char* KindName(Kind kind);

struct Discrepancy {
    Kind kind;
    std::string file;        // relative to the data root
    std::uint64_t line = 0;  // 1-based; 0 when the whole file is meant
    std::string what;
};

// Bytes no journal covers: written before the journal existed, or on a
// port and day that has none. Told, not failed.
struct Unjournaled {
    std::string file;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::string what;
};

struct Gap {
    std::string port;   // "COM_3"
    std::string cause;  // "not running", "ended without a trace", ...
    std::string from;   // the entries' times
    std::string to;     // empty when it still lasts at the journal's end
    std::string detail;
    std::string file;  // the journal file and line where it begins
    std::uint64_t line = 0;
};

// One data root's findings.
struct TreeReport {
    std::string root;
    std::uint64_t days = 0;  // journal day files read
    std::uint64_t ports = 0;
    std::uint64_t entries = 0;
    std::uint64_t writes = 0;  // filed entries
    std::uint64_t records = 0;
    std::uint64_t seals = 0;
    std::vector<std::string> keys;  // every key a seal names
    std::string trust;              // what the seals were checked against
    std::vector<Gap> gaps;
    std::vector<Unjournaled> unjournaled;
    std::vector<Discrepancy> discrepancies;
    // Past the first kKeptFindings of a list only the count is kept, so a
    // hostile journal cannot make the report grow without end.
    std::uint64_t moreGaps = 0;
    std::uint64_t moreUnjournaled = 0;
    std::uint64_t moreDiscrepancies = 0;

    bool Intact() const { return discrepancies.empty() && moreDiscrepancies == 0; }
    void Add(Discrepancy d);
    void Add(Gap g);
    void Add(Unjournaled u);
};
constexpr std::size_t kKeptFindings = 1000;

struct VerifyRequest {
    // Data roots, journal port folders or journal files; none: the user's
    // data root.
    std::vector<std::string> paths;
    // PEM files of public or private keys the seals must be signed by.
    std::vector<std::string> trustFiles;
};

struct VerifyResult {
    std::vector<TreeReport> trees;
    // Set when the request itself is wrong (a PATH that is none of the
    // three, a trust file without a key): nothing was checked.
    platform::Failure error;

    bool Intact() const;
};

VerifyResult Verify(const VerifyRequest& request);

// The summary for a person, and the same as one JSON document.
std::string TextReport(const VerifyResult& result);
std::string JsonReport(const VerifyResult& result);

}  // namespace tallyport::journal
