#include "site/collector.h"

#include <algorithm>

#include "journal/entry.h"
#include "journal/journal_walk.h"
#include "platform/crypto.h"
#include "platform/paths.h"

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
// A write the disk refused is tried again at this distance.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// A refusal of one kind on one topic is said once in this time.
constexpr auto kSayEvery = std::chrono::minutes(1);
// What waits in memory: a few candidates for each entry (the genuine one
// among whatever else was published on its topic), entries not too far
// ahead of the tree, and bytes within bounds for a port and for all. What
// does not fit is asked for again once the tree has caught up.
constexpr std::size_t kCandidates = 4;
constexpr std::size_t kWriteCandidates = 8;
constexpr std::uint64_t kMostAhead = 100000;
constexpr std::size_t kPortBytes = std::size_t{64} << 20;
constexpr std::size_t kAllBytes = std::size_t{256} << 20;
// Ports of hosts whose key is not known yet: a few to start with, not one
// for every name a forger makes up; each asked for its holes seldom.
constexpr std::size_t kUnkeyedPorts = 1024;
constexpr auto kAskUnkeyedEvery = std::chrono::minutes(1);
// Refusals remembered, to say each once a minute; forgotten beyond.
constexpr std::size_t kSaidKept = 4096;

std::string BaseOf(const std::string& filter) {
    if (filter == "#") return {};
    if (filter.size() >= 2 && filter.compare(filter.size() - 2, 2, "/#") == 0) {
        return filter.substr(0, filter.size() - 2);
    }
    return filter;
}

// What a waiting message costs, its keeping included.
constexpr std::size_t kKeeping = 128;
std::size_t SizeOf(const RecordMessage& m) {
    return m.file.size() + m.bytes.size() + m.time.size() + kKeeping;
}

bool SameWrite(const RecordMessage& a, const RecordMessage& b) {
    return a.file == b.file && a.offset == b.offset && a.whole == b.whole && a.bytes == b.bytes;
}

// The bytes a `filed` or `capture` line accounts for, and where.
struct Accounted {
    std::string file;
    std::uint64_t from = 0;
    std::uint64_t size = 0;
    std::string sha256;
    bool whole = false;
};

// Nothing when the line accounts for no records the tree would take.
std::optional<Accounted> AccountedBy(const std::string& text) {
    const auto entry = journal::ParseEntry(std::string_view(text).substr(0, text.size() - 1));
    if (!entry) return std::nullopt;
    const std::string event = entry->TextOf("event");
    Accounted a;
    a.whole = event == "capture";
    if (event != "filed" && !a.whole) return std::nullopt;
    a.file = entry->TextOf("file");
    // Records that would be left out are not waited for.
    if (!IsTreePath(a.file) || ModelOfFile(a.file) == 0) return std::nullopt;
    a.from = a.whole ? 0 : entry->NumberOf("offset");
    a.size = entry->NumberOf("bytes");
    a.sha256 = entry->TextOf("sha256");
    if (a.size == 0 && !a.whole) return std::nullopt;
    return a;
}

bool Matches(const RecordMessage& m, const Accounted& a) {
    return m.file == a.file && m.offset == a.from && m.whole == a.whole &&
           m.bytes.size() == a.size && platform::Hex(platform::Sha256Of(m.bytes)) == a.sha256;
}

}  // namespace

std::string CollectorClientId(const std::string& root, const std::string& filter) {
    // Collectors that share a tree, each taking its share of the hosts,
    // are sessions of their own; one on the whole of tallyport/ keeps the
    // id it always had.
    const platform::Digest d =
        platform::Sha256Of(filter == "tallyport/#" ? root : root + "\n" + filter);
    return "tallyport-collect-" + platform::HostName() + "-" + platform::Hex(d.data(), 6);
}

Collector::Collector(std::string root, std::string filter, std::string trustFolder,
                     platform::MqttClient& client, Notes notes)
    : root_(std::move(root)),
      filter_(std::move(filter)),
      base_(BaseOf(filter_)),
      client_(client),
      notes_(std::move(notes)),
      tree_(root_),
      keys_(tree_, std::move(trustFolder)) {}

void Collector::Start() {
    client_.Subscribe(filter_);
}

void Collector::Note(CollectorNote::Kind kind, platform::Failure failure) {
    notes_(CollectorNote{kind, std::move(failure)});
}

bool Collector::SaidLately(const std::string& about, const std::string& why) {
    const Time now = std::chrono::steady_clock::now();
    if (said_.size() >= kSaidKept) said_.clear();
    Time& last = said_[{about, why}];
    if (last != Time{} && now - last < kSayEvery) return true;
    last = now;
    return false;
}

void Collector::Refuse(const std::string& topic, const std::string& why) {
    if (!SaidLately(topic, why)) Note(CollectorNote::Kind::kRefused, {nullptr, 0, topic, why});
}

void Collector::Unwritable(platform::Failure failure, PortLog& log) {
    log.retryAt = std::chrono::steady_clock::now() + kRetryEvery;
    if (!SaidLately(failure.object, failure.Text())) {
        Note(CollectorNote::Kind::kUnwritable, std::move(failure));
    }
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
    // Writes the disk refused are tried again.
    for (auto& [key, log] : logs_) {
        if (log.retryAt != Time{}) Advance(key, log);
    }
    AskForHoles();
}

bool Collector::Admits(const std::string& host, int port, const std::string& topic) {
    std::string news;
    const std::string key = keys_.Known(host, &news);
    if (!news.empty()) Note(CollectorNote::Kind::kKey, {nullptr, 0, host, news});
    if (!key.empty() || logs_.count({host, port}) != 0) return true;
    if (keys_.Provisioned()) {
        Refuse(topic, "no key for the host in " + keys_.FileOf(host));
        return false;
    }
    if (unkeyed_.count({host, port}) != 0) return true;
    if (unkeyed_.size() >= kUnkeyedPorts) {
        Refuse(topic, "too many ports of hosts whose key is not known yet");
        return false;
    }
    unkeyed_.insert({host, port});
    return true;
}

void Collector::OnMessage(const platform::MqttEvent& e) {
    const auto parts = SplitTopic(base_, e.topic);
    // Readings are the records again, for tools: the tree has them already.
    if (!parts || parts->which == BrokerTopic::kResend || parts->which == BrokerTopic::kValues) {
        return;
    }
    if (!Admits(parts->host, parts->port, e.topic)) return;
    switch (parts->which) {
        case BrokerTopic::kRecords:
            TakeRecords(parts->host, parts->port, e.topic, e.payload);
            break;
        case BrokerTopic::kJournal:
            TakeLine(parts->host, parts->port, e);
            break;
        case BrokerTopic::kStatus:
            if (const auto seq = StatusSeq(e.payload)) {
                PortLog& log = LogOf({parts->host, parts->port});
                log.known = std::max(log.known, *seq);
            }
            break;
        case BrokerTopic::kResend:
        case BrokerTopic::kValues:
            break;
    }
}

void Collector::TakeRecords(const std::string& host, int port, const std::string& topic,
                            const std::string& payload) {
    auto m = ParseRecordMessage(payload);
    // Records lie in their model's folder; the journal is the journal
    // topic's alone, kept in seq order.
    if (!m || !IsTreePath(m->file) || ModelOfFile(m->file) == 0) {
        Refuse(topic, "records without a record file of the tree");
        return;
    }
    const Key key{host, port};
    PortLog& log = LogOf(key);
    // What the tree accounts for already is never written again.
    if (m->seq < log.next || m->seq > log.next + kMostAhead) return;
    // Once a vouched line names the bytes, no others need wait.
    if (const auto lines = log.lines.find(m->seq); lines != log.lines.end()) {
        for (const Line& l : lines->second) {
            if (!l.vouched) continue;
            const std::optional<Accounted> a = AccountedBy(l.text);
            if (a && Matches(*m, *a)) break;
            Refuse(topic, "records that are not those their journal line accounts for");
            return;
        }
    }
    std::vector<RecordMessage>& held = log.writes[m->seq];
    for (const RecordMessage& h : held) {
        if (SameWrite(h, *m)) return;
    }
    if (held.size() >= kWriteCandidates) {
        Release(log, SizeOf(held.front()));
        held.erase(held.begin());
    }
    if (!Reserve(log, SizeOf(*m))) return;
    held.push_back(std::move(*m));
    Advance(key, log);
}

bool Collector::Vouches(const std::string& host, const std::string& topic,
                        const JournalMessage& m) {
    std::string news;
    const std::string known = keys_.Known(host, &news);
    if (!news.empty()) Note(CollectorNote::Kind::kKey, {nullptr, 0, host, news});
    if (!known.empty() && m.key != known) {
        Refuse(topic, "signed with another key than the host's " + known);
        return false;
    }
    if (!platform::VerifySignature(m.key, SignedText(topic, m.file, m.line), m.sig)) {
        Refuse(topic, "a journal line whose signature is not its key's");
        return false;
    }
    const HostKeys::Answer a = keys_.KeyFor(host, m.key, true);
    if (!a.news.empty()) Note(CollectorNote::Kind::kKey, {nullptr, 0, host, a.news});
    if (!a.why.empty()) {
        Refuse(topic, a.why);
        return false;
    }
    return true;
}

void Collector::TakeLine(const std::string& host, int port, const platform::MqttEvent& e) {
    const auto m = ReadJournalMessage(e);
    const std::string text = m ? m->line + "\n" : std::string();
    const std::uint64_t seq = m ? SeqOfLine(text) : 0;
    // One message is one line, of the journal of the port its topic names.
    if (seq == 0 || m->line.find('\n') != std::string::npos || !IsJournalFileOf(m->file, port)) {
        Refuse(e.topic, "a journal line without its seq or its port's journal file");
        return;
    }
    if (!HostKeys::Keyable(host)) {
        Refuse(e.topic, "a host whose name ends in .pub: its key could not be kept beside it");
        return;
    }
    const Key key{host, port};
    PortLog& log = LogOf(key);
    if (seq < log.next || seq > log.next + kMostAhead) return;  // a duplicate, or far ahead
    const auto entry = journal::ParseEntry(m->line);
    if (!entry || !entry->HasText("prev")) {
        Refuse(e.topic, "a journal line that is no journal entry");
        return;
    }
    // The station's answer to a request for an entry whose records have not
    // come: its line again.
    if (seq == log.shortSeq && seq == log.next && log.askPending) {
        log.askPending = false;
        ++log.shortAsks;
    }
    Line line{text, m->file, platform::Hex(platform::Sha256Of(text)), entry->TextOf("prev")};
    line.seal = entry->TextOf("event") == "seal";
    // The chain holds a line's bytes, not the file it goes to: a line that
    // is not signed itself must name the file its time puts it in (a seal,
    // the file of the line before it; see Advance).
    if (m->sig.empty() && !line.seal && m->file != DayFileOf(entry->TextOf("time"), port)) {
        Refuse(e.topic, "a journal line named for another day file than its time's");
        return;
    }
    if (!m->sig.empty() && !Vouches(host, e.topic, *m)) return;
    line.vouched = line.signedHere = !m->sig.empty();
    log.known = std::max(log.known, seq);
    if (seq == log.next && line.prev != log.tailHash) {
        Refuse(e.topic, "a journal line that does not follow its port's last line in the tree");
        return;
    }
    if (!Hold(log, seq, std::move(line))) {
        Refuse(e.topic, "a journal line that is not the one the station's next line follows");
        return;
    }
    Advance(key, log);
}

bool Collector::Hold(PortLog& log, std::uint64_t seq, Line line) {
    // A vouched line after it names the hash this one must have: it is
    // vouched for by it, or it cannot be the station's.
    const auto after = log.lines.find(seq + 1);
    if (after != log.lines.end() && !line.vouched) {
        bool named = false;
        for (const Line& l : after->second) {
            if (!l.vouched) continue;
            named = true;
            line.vouched |= l.prev == line.hash;
        }
        if (named && !line.vouched) return false;
    }
    std::vector<Line>& held = log.lines[seq];
    const bool vouched = line.vouched;
    bool kept = false;
    for (Line& h : held) {
        if (h.hash != line.hash || h.file != line.file) continue;
        h.vouched |= vouched;
        kept = true;
    }
    if (!kept) {
        // The oldest that nothing vouches for makes room: whoever floods an
        // entry with candidates must go on flooding to keep it out.
        if (held.size() >= kCandidates) {
            const auto loose =
                std::find_if(held.begin(), held.end(), [](const Line& h) { return !h.vouched; });
            if (loose == held.end()) return true;
            Release(log, loose->Size());
            held.erase(loose);
        }
        if (!Reserve(log, line.Size())) return true;
        held.push_back(std::move(line));
    }
    if (vouched) VouchBack(log, seq);
    return true;
}

void Collector::VouchBack(PortLog& log, std::uint64_t seq) {
    std::vector<std::string> wanted;
    for (const Line& l : log.lines[seq]) {
        if (l.vouched) wanted.push_back(l.prev);
    }
    while (!wanted.empty() && seq > log.next) {
        --seq;
        const auto it = log.lines.find(seq);
        if (it == log.lines.end()) return;
        std::vector<std::string> further;
        std::vector<Line>& held = it->second;
        for (Line& l : held) {
            if (l.vouched || std::find(wanted.begin(), wanted.end(), l.hash) == wanted.end()) {
                continue;
            }
            l.vouched = true;
            further.push_back(l.prev);
        }
        // What lacks the hash the station's line after it names is not the
        // station's.
        DropUnvouched(log, held);
        wanted = std::move(further);
    }
}

void Collector::Advance(const Key& key, PortLog& log) {
    const Time now = std::chrono::steady_clock::now();
    if (log.retryAt != Time{} && now < log.retryAt) return;
    log.retryAt = {};
    for (;;) {
        const auto it = log.lines.find(log.next);
        if (it == log.lines.end()) return;
        const auto line = std::find_if(it->second.begin(), it->second.end(), [&](const Line& l) {
            return l.vouched && l.prev == log.tailHash &&
                   (l.signedHere || !l.seal || l.file == log.tailFile);
        });
        if (line == it->second.end()) {
            const bool vouched = std::any_of(it->second.begin(), it->second.end(),
                                             [](const Line& l) { return l.vouched; });
            // The station's own line does not follow what the tree holds:
            // the tree's journal is not the station's, and only its
            // operator can tell why.
            if (vouched) {
                Refuse(TopicOf(key, BrokerTopic::kJournal),
                       "the station's entry " + std::to_string(log.next) +
                           " does not follow the tree's last line of the port");
            }
            return;
        }
        if (!Put(key, log, *line)) return;
        log.tailHash = line->hash;
        log.progress = now;
        for (const Line& l : it->second) Release(log, l.Size());
        log.lines.erase(it);
        const auto w = log.writes.find(log.next);
        if (w != log.writes.end()) {
            for (const RecordMessage& m : w->second) Release(log, SizeOf(m));
            log.writes.erase(w);
        }
        ++log.next;
    }
}

bool Collector::Put(const Key& key, PortLog& log, const Line& line) {
    if (!TailStands(key, log)) {
        Reload(key, log);
        return false;
    }
    return PutRecords(key, log, line) && PutLine(key, log, line);
}

bool Collector::TailStands(const Key& key, const PortLog& log) const {
    if (log.tailFile.empty()) return true;
    const auto size = tree_.SizeOf(key.first + "/" + log.tailFile);
    return size && *size >= log.tailEnd;
}

bool Collector::PutRecords(const Key& key, PortLog& log, const Line& line) {
    const std::optional<Accounted> a = AccountedBy(line.text);
    if (!a) return true;
    std::vector<RecordMessage>& held = log.writes[log.next];
    const RecordMessage* found = nullptr;
    const std::string topic = TopicOf(key, BrokerTopic::kRecords);
    for (auto it = held.begin(); it != held.end();) {
        if (Matches(*it, *a)) {
            found = &*it;
            break;
        }
        Refuse(topic, "records that are not those their journal line accounts for");
        Release(log, SizeOf(*it));
        it = held.erase(it);
    }
    if (found == nullptr) {
        if (log.shortSeq != log.next) {
            log.shortSeq = log.next;
            log.shortAsks = 0;
        }
        return log.shortAsks >= kAsksForRecords;  // until then a hole, asked for as one
    }
    const platform::Failure wrote =
        tree_.WriteAt(key.first + "/" + a->file, a->from, found->bytes, a->whole);
    if (!wrote.ok()) {
        // A place that can never be written (a link, a FIFO) leaves the
        // records out, as the journal then says; anything else (a full
        // disk, a passing fault) is waited out and tried again.
        const bool never = platform::IsRefusedPlace(wrote);
        Unwritable(wrote, log);
        if (never) log.retryAt = {};
        return never;
    }
    ++recordsTaken_;
    return true;
}

bool Collector::PutLine(const Key& key, PortLog& log, const Line& line) {
    const std::uint64_t at = line.file == log.tailFile ? log.tailEnd : 0;
    // Cut: a torn piece after the last whole line goes.
    const platform::Failure wrote = tree_.WriteAt(key.first + "/" + line.file, at, line.text, true);
    if (!wrote.ok()) {
        Unwritable(wrote, log);
        return false;
    }
    log.tailFile = line.file;
    log.tailEnd = at + line.text.size();
    return true;
}

Collector::PortLog& Collector::LogOf(const Key& key) {
    PortLog& log = logs_[key];
    if (log.loaded) return log;
    log.loaded = true;
    // The tree's own journal says where it stands: after its last line.
    JournalWalk walk(root_ + "/" + key.first, key.second);
    JournalLine line;
    log.next = 1;
    log.tailHash = journal::kChainStart;
    log.tailFile.clear();
    log.tailEnd = 0;
    if (!walk.DayFiles().empty()) {
        walk.After(JournalPlace{0, {}, 0});
        while (walk.Next(line)) {
            // The chain's end, which a clock set back may have put in an
            // earlier day's file.
            if (line.seq < log.next) continue;
            log.next = line.seq + 1;
            log.tailHash = platform::Hex(platform::Sha256Of(line.text));
            log.tailFile = line.file;
            log.tailEnd = line.end;
        }
    }
    log.progress = std::chrono::steady_clock::now();
    return log;
}

// What was taken for written is read again from the tree, and what it
// lacks asked for.
void Collector::Reload(const Key& key, PortLog& log) {
    log.loaded = false;
    log.asked = {};
    LogOf(key);
    log.known = std::max(log.known, log.next);
}

bool Collector::Reserve(PortLog& log, std::size_t size) {
    if (log.waitingBytes + size > kPortBytes) Purge(log);
    if (waitingBytes_ + size > kAllBytes) {
        const auto most =
            std::max_element(logs_.begin(), logs_.end(), [](const auto& a, const auto& b) {
                return a.second.waitingBytes < b.second.waitingBytes;
            });
        if (most != logs_.end()) Purge(most->second);
    }
    if (log.waitingBytes + size > kPortBytes || waitingBytes_ + size > kAllBytes) return false;
    log.waitingBytes += size;
    waitingBytes_ += size;
    return true;
}

void Collector::DropUnvouched(PortLog& log, std::vector<Line>& held) {
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](const Line& l) {
                                  if (l.vouched) return false;
                                  Release(log, l.Size());
                                  return true;
                              }),
               held.end());
}

// Memory full of what waits: whatever no signature vouches for yet goes,
// and is asked for again (the flood of a forger goes with it).
void Collector::Purge(PortLog& log) {
    for (auto& [seq, held] : log.lines) {
        DropUnvouched(log, held);
    }
    for (auto& [seq, held] : log.writes) {
        for (const RecordMessage& m : held) Release(log, SizeOf(m));
        held.clear();
    }
    log.known = std::max(log.known, log.next);
}

void Collector::Release(PortLog& log, std::size_t size) {
    log.waitingBytes -= std::min(log.waitingBytes, size);
    waitingBytes_ -= std::min(waitingBytes_, size);
}

std::string Collector::TopicOf(const Key& key, BrokerTopic which) const {
    return TopicFor(base_.empty() ? key.first : base_ + "/" + key.first, key.second, which);
}

void Collector::AskForHoles() {
    const Time now = std::chrono::steady_clock::now();
    for (auto& [key, log] : logs_) {
        const bool keyed = !keys_.Known(key.first, nullptr).empty();
        if (log.known < log.next || now - log.progress < kQuietBeforeAsking ||
            now - log.asked < (keyed ? kAskEvery : kAskUnkeyedEvery)) {
            continue;
        }
        log.asked = now;
        log.askPending = true;
        client_.Publish(TopicOf(key, BrokerTopic::kResend), std::to_string(log.next), false);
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
