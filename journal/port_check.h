// One port's journal, day after day: the chain, the sequence, the seals,
// the gaps; its `filed` and `capture` entries go on to the record check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/entry.h"
#include "journal/journal_file_reader.h"
#include "journal/journal_tree.h"
#include "journal/record_check.h"
#include "journal/verify.h"

namespace tallyport::journal {

// What the seals must be signed by: the keys given, or (none given) the key
// each seal names, all of one tree's seals naming the same one.
struct Trust {
    std::vector<std::string> keys;   // hex
    std::string source;              // for the report
    std::vector<std::string> files;  // where the keys were read, to trust one more beside them
};

// The keys every entry starts with.
struct Head {
    std::uint64_t seq = 0;
    std::string_view prev;
    std::string_view time;
    std::string_view event;
};

class PortCheck {
public:
    PortCheck(int port, const std::string& root, const Trust& trust, RecordCheck& records,
              TreeReport& report);

    // The chain goes on from the last line of `day` (the port's latest
    // earlier day, outside what is checked).
    void ContinueFrom(const JournalDay& day);
    void Read(const JournalDay& day);
    // Gaps that still last at the journal's end.
    void Finish();

private:
    struct Open {
        std::string time;
        std::string detail;
        Where where;
    };

    void Line(const HashedLine& line, const Where& where, bool firstOfDay);
    void Chain(const Where& where, bool firstOfDay);
    void Seal(const EntryView& e, const HashedLine& line, const Where& where);
    void ForeignPart(const EntryView& seal, const Where& where);
    std::string TrustedFileIn(const std::string& folder) const;
    void Event(const EntryView& e, const Where& where);
    void Filed(const EntryView& e, const Where& where);
    void FiledWrite(const FiledLine& filed, const platform::Digest* sha, const Where& where);
    void Captured(const EntryView& e, const Where& where);
    void Started(const Where& where);
    void CloseSpans(std::string_view time);
    void AddGap(const char* cause, std::string_view from, std::string_view to,
                const std::string& detail, const Where& where);
    bool SafeFile(std::string_view file, const Where& where);
    void Report(Kind kind, const Where& where, std::string what);

    int port_;
    std::string root_;
    const Trust& trust_;
    RecordCheck& records_;
    TreeReport& report_;
    // Kept from line to line, so that a line costs no allocation.
    EntryView entry_;
    Head head_;  // entry_'s, once it is an entry
    Write write_;

    // The line before: what the next entry chains to.
    bool haveLast_ = false;
    platform::Digest lastHash_{};
    std::optional<std::uint64_t> lastSeq_;
    Where lastWhere_;
    // The last entry that was not a seal: how the station left off.
    std::string lastEvent_;
    std::string lastTime_;
    std::string lastEnd_;  // how the last `end` ended
    std::optional<Open> away_;
    std::optional<Open> held_;
    // The entries since the last seal: nothing proves that the end of the
    // chain is where the station left it, so they are told.
    std::uint64_t unsealed_ = 0;
    Open unsealedFrom_;
    bool sealed_ = false;  // the port has a seal at all
    Where partFrom_;       // the first entry after the last seal
    // The untrusted key the chain goes on under, once told: its later
    // seals are the same part, not news.
    std::string foreignKey_;
};

}  // namespace tallyport::journal
