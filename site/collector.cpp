#include "site/collector.h"

#include <sys/stat.h>

#include "journal/entry.h"
#include "journal/journal_walk.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "site/broker_messages.h"

namespace tallyport {
namespace {

// A hole is asked for once nothing has filled it for this long, and again
// at this distance while it stays.
constexpr auto kQuietBeforeAsking = std::chrono::seconds(2);
constexpr auto kAskEvery = std::chrono::seconds(5);
// A line whose records have not come is taken anyway once its entry has
// been asked for this often and came back without them each time: the
// station's own files no longer hold them, and no request brings more.
constexpr int kAsksForRecords = 2;

std::string BaseOf(const std::string& filter) {
    if (filter == "#") return {};
    if (filter.size() >= 2 && filter.compare(filter.size() - 2, 2, "/#") == 0) {
        return filter.substr(0, filter.size() - 2);
    }
    return filter;
}

// The first folder below `root` on the way to `rel` that is a link, or "".
// Where the umask shares the tree another user may put one there, and
// through it a station, which names its files, would write wherever this
// user may.
std::string LinkOnTheWay(const std::string& root, const std::string& rel) {
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
        std::string folder = root + "/" + rel.substr(0, slash);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return folder;
    }
    return {};
}

}  // namespace

std::string CollectorClientId(const std::string& root) {
    const platform::Digest d = platform::Sha256Of(root);
    return "tallyport-collect-" + platform::HostName() + "-" + platform::Hex(d.data(), 6);
}

Collector::Collector(std::string root, std::string filter, platform::MqttClient& client,
                     Notes notes)
    : root_(std::move(root)),
      filter_(std::move(filter)),
      base_(BaseOf(filter_)),
      client_(client),
      notes_(std::move(notes)) {}

void Collector::Start() {
    client_.Subscribe(filter_);
}

void Collector::Note(CollectorNote::Kind kind, platform::Failure failure) {
    notes_(CollectorNote{kind, std::move(failure)});
}

void Collector::Pump() {
    for (const platform::MqttEvent& e : client_.TakeEvents()) {
        switch (e.kind) {
            case platform::MqttEvent::Kind::kConnected:
                Note(CollectorNote::Kind::kConnected);
                break;
            case platform::MqttEvent::Kind::kDown:
                Note(CollectorNote::Kind::kDown, {nullptr, 0, {}, e.reason});
                break;
            case platform::MqttEvent::Kind::kMessage:
                OnMessage(e);
                break;
            case platform::MqttEvent::Kind::kAcked:
                break;
        }
    }
    AskForHoles();
}

void Collector::OnMessage(const platform::MqttEvent& e) {
    const auto parts = SplitTopic(base_, e.topic);
    if (!parts) return;
    switch (parts->which) {
        case BrokerTopic::kRecords:
            TakeRecord(parts->host, parts->port, e.payload);
            break;
        case BrokerTopic::kJournal:
            TakeLine(parts->host, parts->port, e);
            break;
        case BrokerTopic::kStatus:
            if (const auto seq = StatusSeq(e.payload)) {
                PortLog& log = LogOf(parts->host, parts->port);
                log.known = std::max(log.known, *seq);
            }
            break;
        case BrokerTopic::kResend:
            break;
    }
}

platform::Failure Collector::Refused(const std::string& rel) const {
    const std::string link = LinkOnTheWay(root_, rel);
    if (link.empty()) return {};
    return {"open", platform::kLinkRefused, link,
            "a link stands on the way, at " + link + "; links are not followed here"};
}

void Collector::TakeRecord(const std::string& host, int port, const std::string& payload) {
    const auto m = ParseRecordMessage(payload);
    // Records lie in their model's folder; the journal is the journal
    // topic's alone, kept in seq order.
    if (!m || !IsTreePath(m->file) || ModelOfFile(m->file) == 0) {
        Note(CollectorNote::Kind::kRefused,
             {nullptr, 0, host, "a record without a record file of the tree"});
        return;
    }
    const std::string path = root_ + "/" + host + "/" + m->file;
    platform::Failure s = Refused(host + "/" + m->file);
    if (s.ok()) s = files_.WriteAt(path, m->offset, m->bytes);
    if (s.ok() && m->whole) s = files_.CutTo(path, m->bytes.size());
    if (!s.ok()) {
        s.object = path;
        Note(CollectorNote::Kind::kUnwritable, std::move(s));
        return;
    }
    ++recordsTaken_;
    // Only the records of the entry the tree waits for are counted: those
    // of a later one come again, before its line, when the hole before it
    // is asked for.
    PortLog& log = LogOf(host, port);
    if (m->seq != log.next) return;
    const std::uint64_t end = m->offset + m->bytes.size();
    if (log.recordsSeq != m->seq || log.recordsFile != m->file || m->offset > log.to ||
        end < log.from) {
        log.recordsSeq = m->seq;
        log.recordsFile = m->file;
        log.from = m->offset;
        log.to = end;
        return;
    }
    log.from = std::min(log.from, m->offset);
    log.to = std::max(log.to, end);
}

bool Collector::RecordsTaken(const PortLog& log, std::uint64_t seq, const std::string& line) {
    const auto entry = journal::ParseEntry(line);
    if (!entry) return true;
    const std::string event = entry->TextOf("event");
    const bool whole = event == "capture";
    if (event != "filed" && !whole) return true;
    const std::string file = entry->TextOf("file");
    // Records that would be left out are not waited for.
    if (!IsTreePath(file) || ModelOfFile(file) == 0) return true;
    const std::uint64_t from = whole ? 0 : entry->NumberOf("offset");
    const std::uint64_t to = from + entry->NumberOf("bytes");
    if (to <= from) return true;
    return log.recordsSeq == seq && log.recordsFile == file && log.from <= from && log.to >= to;
}

Collector::PortLog& Collector::LogOf(const std::string& host, int port) {
    PortLog& log = logs_[{host, port}];
    if (log.loaded) return log;
    log.loaded = true;
    // The tree's own journal says where it stands: after its last line.
    JournalWalk walk(root_ + "/" + host, port);
    JournalLine line;
    std::uint64_t last = 0;
    const auto files = walk.DayFiles();
    if (!files.empty()) {
        walk.After(JournalPlace{0, {}, 0});
        while (walk.Next(line)) last = line.seq;
    }
    log.next = last + 1;
    log.progress = std::chrono::steady_clock::now();
    return log;
}

void Collector::TakeLine(const std::string& host, int port, const platform::MqttEvent& e) {
    const std::string text = e.payload + "\n";
    const std::string file = e.PropertyOf("file");
    const std::uint64_t seq = SeqOfLine(text);
    // One message is one line, of the journal of the port its topic names.
    if (seq == 0 || e.payload.find('\n') != std::string::npos || !IsJournalFileOf(file, port)) {
        Note(CollectorNote::Kind::kRefused,
             {nullptr, 0, e.topic, "a journal line without its seq or its port's journal file"});
        return;
    }
    PortLog& log = LogOf(host, port);
    log.known = std::max(log.known, seq);
    if (seq != log.next) return;  // a duplicate, or past a hole that is asked for
    if (!RecordsTaken(log, seq, e.payload)) {
        if (log.shortSeq != seq) {
            log.shortSeq = seq;
            log.shortAsks = 0;
        }
        if (log.shortAsks < kAsksForRecords) return;  // a hole too, asked for as one
    }
    const std::string path = root_ + "/" + host + "/" + file;
    platform::Failure s = Refused(host + "/" + file);
    if (s.ok()) s = files_.Append(path, text);
    if (!s.ok()) {
        s.object = path;
        Note(CollectorNote::Kind::kUnwritable, std::move(s));
        return;
    }
    ++log.next;
    log.progress = std::chrono::steady_clock::now();
}

void Collector::AskForHoles() {
    const Time now = std::chrono::steady_clock::now();
    for (auto& [key, log] : logs_) {
        if (log.known < log.next || now - log.progress < kQuietBeforeAsking ||
            now - log.asked < kAskEvery) {
            continue;
        }
        log.asked = now;
        if (log.shortSeq == log.next) ++log.shortAsks;
        const std::string prefix = base_.empty() ? key.first : base_ + "/" + key.first;
        client_.Publish(TopicFor(prefix, key.second, BrokerTopic::kResend),
                        std::to_string(log.next), false);
        ++holesAsked_;
    }
}

CollectorTally Collector::TakeTally() {
    CollectorTally t;
    for (const auto& [key, log] : logs_) {
        if (t.hosts.empty() || t.hosts.back() != key.first) t.hosts.push_back(key.first);
    }
    t.records = std::exchange(recordsTaken_, 0);
    t.holes = std::exchange(holesAsked_, 0);
    return t;
}

}  // namespace tallyport
