/*
 * Builds and reads the texts that stations and collector exchange through the broker: topics,
 * journal lines, record messages, statuses and resend requests. The functions share no state
 * beyond constant tables, and what one side writes the other must take apart the same way, so a
 * change to a format means changing its writer and its reader together. Where a reader refuses its
 * input it returns nothing rather than a half-filled result. The path checks at the end serve
 * names that arrive in messages, and SplitTopic applies one of them to the host.
 */
#include "site/broker_messages.h"

#include "core/models.h"
#include "journal/entry.h"

namespace tallyport {
namespace {

// In the order of BrokerTopic's enumerators: TopicFor indexes by the enum value, and SplitTopic
// casts the index found back to it.
constexpr const char* kTopicNames[] = {"records", "journal", "status", "resend", "values"};
constexpr int kTopicCount = 5;

// The length limit leaves one or two digits, so the sum cannot overflow. "COM7" and "COM07" both
// give 7; "COM0" is refused.
std::optional<int> PortOfLevel(std::string_view level) {
    if (level.substr(0, 3) != "COM" || level.size() < 4 || level.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : level.substr(3)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 99) return std::nullopt;
    return port;
}

}  // namespace

std::string TopicFor(const std::string& prefix, int port, BrokerTopic which) {
    return prefix + "/COM" + std::to_string(port) + "/" + kTopicNames[static_cast<int>(which)];
}

// With base "a/b", the topic "a/b/host/COM3/journal" gives host "host", port 3 and kJournal. An
// empty base means the host is the first level.
std::optional<TopicParts> SplitTopic(std::string_view base, std::string_view topic) {
    if (!base.empty()) {
        // The slash must follow the base directly, or base "tally" would also take topics below
        // "tallyport". The length is tested first so that the index stays inside the topic.
        if (topic.substr(0, base.size()) != base || topic.size() <= base.size() ||
            topic[base.size()] != '/') {
            return std::nullopt;
        }
        topic.remove_prefix(base.size() + 1);
    }
    const std::size_t a = topic.find('/');
    if (a == std::string_view::npos || a == 0) return std::nullopt;
    const std::size_t b = topic.find('/', a + 1);
    // Exactly three levels may remain, so a further slash after the name refuses the topic.
    if (b == std::string_view::npos || topic.find('/', b + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = PortOfLevel(topic.substr(a + 1, b - a - 1));
    if (!port) return std::nullopt;
    const std::string_view name = topic.substr(b + 1);
    TopicParts parts;
    parts.host = std::string(topic.substr(0, a));
    parts.port = *port;
    for (int i = 0; i < kTopicCount; ++i) {
        if (name != kTopicNames[i]) continue;
        parts.which = static_cast<BrokerTopic>(i);
        // The host has to hold as a path level too, so "." and ".." are refused even when the rest
        // of the topic fits.
        if (!IsTreePath(parts.host)) return std::nullopt;
        return parts;
    }
    return std::nullopt;
}

// Signer and verifier must build the same bytes, so any change here invalidates existing
// signatures. The line comes last and needs no end mark.
std::string SignedText(std::string_view topic, std::string_view file, std::string_view line) {
    std::string text = "tallyport journal line\n";
    text.append(topic).append("\n").append(file).append("\n").append(line);
    return text;
}

platform::MqttProperties PropertiesOf(const JournalMessage& m) {
    platform::MqttProperties p{{"file", m.file}};
    if (!m.sig.empty()) {
        p.emplace_back("key", m.key);
        p.emplace_back("sig", m.sig);
    }
    return p;
}

namespace {
// Ends with the entry's own opening brace, so that only an object matches. EnvelopeOf leaves that
// brace off, since the line brings it, and ReadJournalMessage steps back one to keep it.
constexpr std::string_view kEntryKey = ",\"entry\":{";
}  // namespace

// The line goes in unescaped, so its bytes stay those that were signed; it must be a complete JSON
// object.
std::string EnvelopeOf(const JournalMessage& m) {
    std::string out = "{\"file\":";
    journal::AppendJsonString(out, m.file);
    if (!m.sig.empty()) {
        out += ",\"key\":";
        journal::AppendJsonString(out, m.key);
        out += ",\"sig\":";
        journal::AppendJsonString(out, m.sig);
    }
    out.append(kEntryKey.substr(0, kEntryKey.size() - 1));
    out += m.line;
    out += "}";
    return out;
}

std::optional<JournalMessage> ReadJournalMessage(const platform::MqttEvent& e) {
    std::string_view payload(e.payload);
    JournalMessage m;
    // The envelope is known by its first key, so "file" must stay first in EnvelopeOf. Other
    // payloads are taken as the bare line without being parsed here.
    if (payload.substr(0, 8) != "{\"file\":") {
        m.line = e.payload;
        m.file = e.PropertyOf("file");
        m.key = e.PropertyOf("key");
        m.sig = e.PropertyOf("sig");
        return m;
    }
    // A string holds no bare quote, so the first `,"entry":{` ends the
    // envelope's own keys.
    const std::size_t at = payload.find(kEntryKey);
    // The two extra characters are the closing braces, the entry's and the envelope's; the
    // shortest entry accepted is {}.
    if (at == std::string_view::npos || payload.size() < at + kEntryKey.size() + 2 ||
        payload.substr(payload.size() - 2) != "}}") {
        return std::nullopt;
    }
    // Cut before the comma and closed again, the envelope's own keys form a flat object that
    // ParseEntry can read.
    const auto head = journal::ParseEntry(std::string(payload.substr(0, at)) + "}");
    if (!head || !head->HasText("file")) return std::nullopt;
    m.file = head->TextOf("file");
    m.key = head->TextOf("key");
    m.sig = head->TextOf("sig");
    // For {"file":"a","entry":{"n":1}}, `at` is 11 and `from` is 20; of the 28 characters, 7 are
    // taken, {"n":1}, leaving out the envelope's last brace.
    const std::size_t from = at + kEntryKey.size() - 1;
    m.line = std::string(payload.substr(from, payload.size() - 1 - from));
    return m;
}

std::string FormatRecordMessage(const RecordMessage& m) {
    std::string out = "{\"port\":" + std::to_string(m.port) +
                      ",\"model\":" + std::to_string(m.model) +
                      ",\"seq\":" + std::to_string(m.seq) + ",\"time\":";
    journal::AppendJsonString(out, m.time);
    out += ",\"file\":";
    journal::AppendJsonString(out, m.file);
    out += ",\"offset\":" + std::to_string(m.offset);
    // Written for captured files only; the reader sets the flag on exactly 1.
    if (m.whole) out += ",\"whole\":1";
    out += ",\"bytes\":";
    journal::AppendJsonString(out, m.bytes);
    out += "}";
    return out;
}

std::optional<RecordMessage> ParseRecordMessage(std::string_view payload) {
    // A captured file comes whole, however long.
    const auto entry = journal::ParseEntry(payload, nullptr, payload.size());
    if (!entry || !entry->HasText("file") || !entry->HasText("bytes") ||
        !entry->HasNumber("offset")) {
        return std::nullopt;
    }
    RecordMessage m;
    m.file = entry->TextOf("file");
    m.bytes = entry->TextOf("bytes");
    m.time = entry->TextOf("time");
    m.offset = entry->NumberOf("offset");
    m.seq = entry->NumberOf("seq");
    m.port = static_cast<int>(entry->NumberOf("port"));
    m.model = static_cast<int>(entry->NumberOf("model"));
    m.whole = entry->NumberOf("whole") == 1;
    return m;
}

// The number is the place in kModels plus one, so reordering that table would renumber the models.
int ModelOfFile(std::string_view file) {
    const std::string_view folder = file.substr(0, file.find('/'));
    for (int i = 0; i < kModelCount; ++i) {
        if (folder == kModels[i].folder) return i + 1;
    }
    return 0;
}

// The port state is inserted without escaping, so it must be a plain word such as "open" or
// "lost".
std::string StatusMessage(std::string_view portState, std::uint64_t seq,
                          std::string_view lastRecord) {
    std::string out = "{\"state\":\"online\",\"port\":\"" + std::string(portState) +
                      "\",\"seq\":" + std::to_string(seq);
    if (!lastRecord.empty()) {
        out += ",\"time\":";
        journal::AppendJsonString(out, lastRecord);
    }
    return out + "}";
}

std::string OfflineMessage() {
    return "{\"state\":\"offline\"}";
}

// An online status with seq 0 yields 0, which differs from the empty result for an offline or
// unreadable one.
std::optional<std::uint64_t> StatusSeq(std::string_view payload) {
    const auto entry = journal::ParseEntry(payload);
    if (!entry || entry->TextOf("state") != "online" || !entry->HasNumber("seq")) {
        return std::nullopt;
    }
    return entry->NumberOf("seq");
}

std::optional<std::uint64_t> ResendSeqOf(std::string_view payload) {
    // The length of UINT64_MAX in decimal; leading zeros count towards it.
    constexpr std::size_t kMostDigits = 20;
    if (payload.empty() || payload.size() > kMostDigits) return std::nullopt;
    std::uint64_t seq = 0;
    for (const char c : payload) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the sum would wrap unnoticed. After 1844674407370955161 a
        // digit 5 just fits, while a 6 is refused.
        if (seq > (UINT64_MAX - digit) / 10) return std::nullopt;
        seq = seq * 10 + digit;
    }
    return seq;
}

bool IsTreePath(std::string_view file) {
    // A NUL anywhere ends the path for the system: what it opened would be
    // a shorter one than the one checked here.
    if (file.empty() || file.front() == '/' || file.find('\0') != std::string_view::npos) {
        return false;
    }
    while (!file.empty()) {
        const std::size_t slash = file.find('/');
        const std::string_view level = file.substr(0, slash);
        // Levels are compared whole, so a name such as "..a" passes.
        if (level.empty() || level == "." || level == "..") return false;
        if (slash == std::string_view::npos) break;
        file.remove_prefix(slash + 1);
    }
    return true;
}

// The folder starts at 12, after "journal/" and four characters of year. For port 3 it has 7
// characters, and with 14 for the file name the length must be 33, which the sum 13 + 7 + 13
// gives.
bool IsJournalFileOf(std::string_view file, int port) {
    const std::string folder = "/COM_" + std::to_string(port) + "/";
    // journal/<yyyy>/COM_<n>/<yyyymmdd>.jsonl
    return IsTreePath(file) && file.substr(0, 8) == "journal/" && file.size() > 13 &&
           file.substr(12, folder.size()) == folder && file.size() == 13 + folder.size() + 13 &&
           file.substr(file.size() - 6) == ".jsonl";
}

// Joins the parts at 0, 5 and 8 without their hyphens. A time of another shape gives an empty
// string, which callers must not take for a path.
std::string DayFileOf(std::string_view time, int port) {
    // yyyy-mm-ddT...
    if (time.size() < 10 || time[4] != '-' || time[7] != '-') return {};
    const std::string year(time.substr(0, 4));
    return "journal/" + year + "/COM_" + std::to_string(port) + "/" + year +
           std::string(time.substr(5, 2)) + std::string(time.substr(8, 2)) + ".jsonl";
}

}  // namespace tallyport
