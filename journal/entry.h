// One journal entry: a line of JSON, written here and read back here.
//
// The writer lays every entry out the same way (docs/journal.md): "seq",
// "prev", "time" and "event" first, then the event's own keys, strings and
// whole numbers only, no spaces, an LF at the end. The reader takes any
// flat object of strings and whole numbers and refuses everything else, so
// a hostile line costs no more than its own length to look at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.h"

namespace tallyport::journal {

// The chain's start: the `prev` of a port's first entry ever.
extern const char kChainStart[];
// Lines longer than this are not entries: a reader skips them whole.
constexpr std::size_t kMaxEntryBytes = std::size_t{64} * 1024;

// Builds one entry's line.
class EntryLine {
public:
    EntryLine(std::uint64_t seq, std::string_view prev, std::string_view time,
              std::string_view event);
    EntryLine& Text(std::string_view key, std::string_view value);
    EntryLine& Number(std::string_view key, std::uint64_t value);
    // The line, with its closing brace and LF.
    std::string Finish();
    // The text so far, which a seal signs; Finish adds the signature.
    const std::string& SoFar() const { return line_; }

private:
    std::string line_;
};

// Appends `text` as a JSON string. Bytes that are not part of valid UTF-8
// become \u0080..\u00ff, one escape a byte, so every byte comes back.
void AppendJsonString(std::string& out, std::string_view text);

struct Value {
    bool isNumber = false;
    std::uint64_t number = 0;
    std::string text;
};

// A parsed entry: its keys in order.
struct Entry {
    std::vector<std::pair<std::string, Value>> fields;

    const Value* Find(std::string_view key) const;
    // The text of `key`, or empty; the number of `key`, or `otherwise`.
    std::string TextOf(std::string_view key) const;
    std::uint64_t NumberOf(std::string_view key, std::uint64_t otherwise = 0) const;
    bool HasNumber(std::string_view key) const;
    bool HasText(std::string_view key) const;
};

// A parsed entry whose texts are views: into its line, or, for a string
// with escapes, into the entry's own copy. Parsed again for each line of a
// journal, it allocates nothing once its buffers have grown; its texts
// last until the next Parse and as long as the line.
class EntryView {
public:
    struct Field {
        std::string_view key;
        bool isNumber = false;
        std::uint64_t number = 0;
        std::string_view text;
    };

    // As ParseEntry: false, with `why` said, when `line` is no entry.
    bool Parse(std::string_view line, platform::Failure* why = nullptr,
               std::size_t longest = kMaxEntryBytes);

    const std::vector<Field>& Fields() const { return fields_; }
    const Field* Find(std::string_view key) const;
    // The field of each of the `n` keys (nullptr where there is none), in
    // one pass over the entry.
    void FindEach(const std::string_view* keys, std::size_t n, const Field** found) const;
    std::string_view TextOf(std::string_view key) const;
    std::uint64_t NumberOf(std::string_view key, std::uint64_t otherwise = 0) const;
    bool HasNumber(std::string_view key) const;
    bool HasText(std::string_view key) const;

private:
    bool Refuse(platform::Failure* why, const char* reason);

    std::vector<Field> fields_;
    std::string unescaped_;  // the strings with escapes, one after another
};

// A `filed` entry exactly as EntryLine writes it: the head, then "file",
// "offset", "records", "bytes" and "sha256", no escapes, no other key.
struct FiledLine {
    std::uint64_t seq = 0;
    std::string_view prev;
    std::string_view time;
    std::string_view file;
    std::uint64_t offset = 0;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::string_view sha256;
};

// Reads `line` (without its LF) when it is such an entry, the most common
// of a journal, with no more than a look at each byte; false for any other,
// which EntryView reads. A line read here reads the same there.
bool ParseFiledLine(std::string_view line, FiledLine& out);

// Reads one line (without its LF). Nothing when it is not a flat JSON
// object of unique keys with string or whole-number values; `why` says
// what is wrong. `longest`: the most bytes taken (a message that carries a
// write's records may hold more than an entry).
std::optional<Entry> ParseEntry(std::string_view line, platform::Failure* why = nullptr,
                                std::size_t longest = kMaxEntryBytes);

// The part of a seal's line that its signature signs: up to, not
// including, `,"sig":`. Empty when the line has no signature.
std::string_view SignedPart(std::string_view line);

}  // namespace tallyport::journal
