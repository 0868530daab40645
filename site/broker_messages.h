// What the stations and the collector say to each other through the
// broker, below a station's topic prefix:
//
//   <prefix>/COM<n>/records  the records of one write: a flat JSON object
//                            (RecordMessage)
//   <prefix>/COM<n>/journal  one journal line as it is in its file, with
//                            the file's name and the station's signature
//                            (JournalMessage)
//   <prefix>/COM<n>/status   retained: {"state":"online","port":"open",
//                            "seq":N,"time":T} (N the port's latest entry
//                            the broker has, T the time of its last record,
//                            once known), or {"state":"offline"}: said by
//                            a station that ends, or by the broker as its
//                            last will when the station's connection dies
//   <prefix>/COM<n>/resend   to the station: send again from entry seq N
//                            (the payload is N in decimal)
//   <prefix>/COM<n>/values   the records of one write as readings, for
//                            tools (site/record_values.h): with VALUES=1,
//                            sent with the records, and again with them
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "site/mqtt.h"

namespace tallyport {

enum class BrokerTopic : std::uint8_t { kRecords, kJournal, kStatus, kResend, kValues };

std::string TopicFor(const std::string& prefix, int port, BrokerTopic which);

// A topic below `base` (a filter without its "/#"), split: the level after
// the base (the host), the port and which topic. Nothing for other topics.
struct TopicParts {
    std::string host;
    int port = 0;
    BrokerTopic which = BrokerTopic::kRecords;
};
std::optional<TopicParts> SplitTopic(std::string_view base, std::string_view topic);

// One journal line on its way. Under MQTT 5 the line is the payload as it
// stands and the rest are user properties; a broker that speaks 3.1.1
// carries no properties, so there the payload is an envelope,
//   {"file":"…","key":"…","sig":"…","entry":<the line>}
// with the line last, byte for byte. A reader takes either, whatever it
// speaks itself: a broker hands a 3.1.1 message to a version 5 client as
// it came.
//
// `sig` is the station's Ed25519 signature of SignedText(): the topic
// names the host and the port, so a line signed for one cannot pass for
// another's. Not every line is signed: a line is vouched for by the next
// signed line of its port, whose chain of `prev` hashes runs back
// through it.
struct JournalMessage {
    std::string line;  // without its LF
    std::string file;  // the journal file, relative to the data root
    std::string key;   // the signer's public key in hex, with `sig`
    std::string sig;   // empty: vouched for by a later line
};
std::string SignedText(std::string_view topic, std::string_view file, std::string_view line);
platform::MqttProperties PropertiesOf(const JournalMessage& m);
std::string EnvelopeOf(const JournalMessage& m);
// Either form; nothing when neither.
std::optional<JournalMessage> ReadJournalMessage(const platform::MqttEvent& e);

// The records of one write (one journal entry), or a captured file whole.
struct RecordMessage {
    std::string file;  // relative to the data root
    std::uint64_t offset = 0;
    std::string bytes;      // exactly as filed, the write's records together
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

// `lastRecord`: the time of the port's last record as its journal has it;
// empty: not known.
std::string StatusMessage(std::string_view portState, std::uint64_t seq,
                          std::string_view lastRecord);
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
// The day file of port `port` an entry made at `time` (the journal's ISO
// 8601 local time) lies in: every entry but a seal, which closes the file
// of the entry before it.
std::string DayFileOf(std::string_view time, int port);

}  // namespace tallyport
