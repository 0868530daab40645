// What the stations and the collector say to each other through the
// broker, below a station's topic prefix:
//
//   <prefix>/COM<n>/records  one record: a flat JSON object (RecordMessage)
//   <prefix>/COM<n>/journal  one journal line as it is in its file; the
//                            message's "file" property names that file
//   <prefix>/COM<n>/status   retained: {"state":"online","port":"open",
//                            "seq":N} (N the port's latest entry), or
//                            {"state":"offline"}
//   <prefix>/COM<n>/resend   to the station: send again from entry seq N
//                            (the payload is N in decimal)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyport {

enum class BrokerTopic : std::uint8_t { kRecords, kJournal, kStatus, kResend };

std::string TopicFor(const std::string& prefix, int port, BrokerTopic which);

// A topic below `base` (a filter without its "/#"), split: the level after
// the base (the host), the port and which topic. Nothing for other topics.
struct TopicParts {
    std::string host;
    int port = 0;
    BrokerTopic which = BrokerTopic::kRecords;
};
std::optional<TopicParts> SplitTopic(std::string_view base, std::string_view topic);

// One record, or a captured file whole.
struct RecordMessage {
    std::string file;  // relative to the data root
    std::uint64_t offset = 0;
    std::string bytes;      // exactly as filed
    std::string time;       // ISO 8601, of the write that filed it
    std::uint64_t seq = 0;  // the journal entry that accounts for it
    int port = 0;
    int model = 0;       // 1 to 10, as in the journal; 0 when the file names none
    bool whole = false;  // a captured file: `bytes` is all of it
};
std::string FormatRecordMessage(const RecordMessage& m);
std::optional<RecordMessage> ParseRecordMessage(std::string_view payload);

// The model (1 to 10) whose folder the file lies in, or 0.
int ModelOfFile(std::string_view file);

std::string StatusMessage(std::string_view portState, std::uint64_t seq);
std::string OfflineMessage();
// The seq a status message names, when it is online.
std::optional<std::uint64_t> StatusSeq(std::string_view payload);

// The seq a resend request names: decimal digits only, within 64 bits.
std::optional<std::uint64_t> ResendSeqOf(std::string_view payload);

// Whether `file` is a path the collector may write below a host's folder:
// relative, without "." or ".." levels or empty ones.
bool IsTreePath(std::string_view file);
// Whether `file` is a day file of port `port`'s journal,
// journal/<yyyy>/COM_<n>/<yyyymmdd>.jsonl.
bool IsJournalFileOf(std::string_view file, int port);

}  // namespace tallyport
