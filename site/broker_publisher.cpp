#include "site/broker_publisher.h"

#include <optional>
#include <utility>

#include "journal/entry.h"
#include "journal/sent_place.h"
#include "platform/file_ranges.h"
#include "site/broker_messages.h"
#include "site/record_values.h"

namespace tallyport {
namespace {

constexpr auto kSaveEvery = std::chrono::seconds(1);
constexpr auto kStatusEvery = std::chrono::seconds(1);
constexpr int kCloseGraceMs = 1000;
constexpr auto kAnswerEvery = std::chrono::seconds(5);

std::optional<journal::Entry> ParseLine(const std::string& text) {
    std::string_view line(text);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return journal::ParseEntry(line);
}

// The records an entry files: a `filed` entry's count, none for others.
std::uint64_t RecordsOf(const journal::Entry& e) {
    return e.TextOf("event") == "filed" ? e.NumberOf("records") : 0;
}

// What an entry says of the port; empty when nothing.
std::string PortStateOf(const journal::Entry& e) {
    const std::string event = e.TextOf("event");
    if (event == "start") return e.TextOf("device").empty() ? "unopened" : "open";
    if (event == "back") return "open";
    if (event == "lost") return "lost";
    if (event == "unopened") return "unopened";
    return {};
}

platform::MqttOptions OptionsFor(const BrokerSettings& s) {
    platform::MqttOptions o = ConnectionOf(s);
    // The journal holds all that is to be sent again; the session keeps
    // the resend subscription, and the requests that come while the
    // station is away. Its id comes with the first port (Follow).
    o.cleanSession = false;
    o.sessionExpiryS = BrokerPublisher::kSessionExpiryS;
    o.keepAliveS = BrokerPublisher::kKeepAliveS;
    o.inflight = BrokerPublisher::kWindow;
    return o;
}

}  // namespace

std::string ClientIdFor(const std::string& topicPrefix, int port) {
    return topicPrefix + "/COM" + std::to_string(port);
}

BrokerPublisher::BrokerPublisher(StationHost& host, BrokerSettings settings, std::string dataRoot,
                                 std::string stateDir, const platform::SigningKey* signer)
    : host_(host),
      settings_(std::move(settings)),
      signer_(signer),
      root_(std::move(dataRoot)),
      stateDir_(std::move(stateDir)),
      client_(std::make_unique<platform::MqttClient>(OptionsFor(settings_))) {}

BrokerPublisher::~BrokerPublisher() {
    Close();
}

bool BrokerPublisher::Start() {
    if (const platform::Failure unusable = client_->Start(); !unusable.ok()) {
        Report r(Report::Kind::kBrokerUnusable);
        r.failure = unusable;
        host_.Tell(r);
        return false;
    }
    started_ = true;
    return true;
}

// Made for the ports this station journals only: a request can name any
// port, and answering it would send another station's entries again.
BrokerPublisher::Feed& BrokerPublisher::FeedOf(int port) {
    auto& slot = feeds_[port];
    if (!slot) {
        slot = std::make_unique<Feed>(root_, port);
        slot->acked = LoadSentPlace(SentPlacePath(stateDir_, port));
        slot->walk.After(slot->acked);
        slot->statusSeq = slot->acked.seq;
        slot->sentSeq = slot->acked.seq;
        client_->Subscribe(TopicFor(settings_.topicPrefix, port, BrokerTopic::kResend));
    }
    return *slot;
}

BrokerPublisher::Feed* BrokerPublisher::OwnFeed(const std::string& resendTopic) {
    for (auto& [port, feed] : feeds_) {
        if (resendTopic == TopicFor(settings_.topicPrefix, port, BrokerTopic::kResend)) {
            return feed.get();
        }
    }
    return nullptr;
}

// The connection becomes the port's: its id and its will. The port left
// is said to be offline, as no will speaks for it any more.
void BrokerPublisher::Follow(int port) {
    if (port == currentPort_) return;
    if (const auto old = feeds_.find(currentPort_); old != feeds_.end()) {
        old->second->left = true;
        if (connected_) {
            client_->Publish(TopicFor(settings_.topicPrefix, currentPort_, BrokerTopic::kStatus),
                             OfflineMessage(), true);
        }
    }
    currentPort_ = port;
    Feed& feed = FeedOf(port);
    feed.left = false;
    feed.stateChanged = true;
    client_->SetIdentity(ClientIdFor(settings_.topicPrefix, port),
                         TopicFor(settings_.topicPrefix, port, BrokerTopic::kStatus),
                         OfflineMessage());
}

void BrokerPublisher::NoteRecords(Feed& feed, std::uint64_t seq, const journal::Entry& entry) {
    const std::string event = entry.TextOf("event");
    if ((event != "filed" && event != "capture") || seq <= feed.lastRecordSeq) return;
    feed.lastRecordSeq = seq;
    feed.lastRecord = entry.TextOf("time");
}

void BrokerPublisher::Written(int port, const std::string& path, std::string_view line) {
    if (!started_ || closed_ || port < 1 || port > kLastPort) return;
    Follow(port);
    Feed& feed = FeedOf(port);
    if (path.size() > root_.size() + 1 && path.compare(0, root_.size(), root_) == 0 &&
        path[root_.size()] == '/') {
        feed.walk.Wrote(path.substr(root_.size() + 1));
    }
    const std::string text(line);
    const std::uint64_t seq = SeqOfLine(text);
    feed.head = std::max(feed.head, seq);
    if (feed.firstWritten == 0) feed.firstWritten = seq;
    if (const auto entry = ParseLine(text)) {
        NoteRecords(feed, seq, *entry);
        feed.waitingRecords += RecordsOf(*entry);
        const std::string state = PortStateOf(*entry);
        if (!state.empty() && state != feed.portState) {
            feed.portState = state;
            feed.stateChanged = true;
        }
    }
    Send(feed);
    TellStatus(feed, false);
}

void BrokerPublisher::Pump() {
    if (!started_ || closed_) return;
    for (const platform::MqttEvent& e : client_->TakeEvents()) Take(e);
    for (auto& [port, feed] : feeds_) {
        Answer(*feed);
        Send(*feed);
        TellStatus(*feed, false);
        SavePlace(*feed, false);
    }
}

void BrokerPublisher::Take(const platform::MqttEvent& e) {
    using Kind = platform::MqttEvent::Kind;
    switch (e.kind) {
        case Kind::kConnected:
            version_ = e.version;
            OnConnected();
            break;
        case Kind::kDown:
            OnDown(e.reason);
            break;
        case Kind::kAcked:
            OnAcked(e.mid);
            break;
        case Kind::kMessage:
            OnResend(e.topic, e.payload);
            break;
    }
}

void BrokerPublisher::OnConnected() {
    connected_ = true;
    // Taken again as another port's: the broker was never away.
    if (!std::exchange(retaking_, false)) {
        Report r(Report::Kind::kBrokerUp);
        r.subject = settings_.url;
        r.number = everConnected_ ? 1 : 0;
        host_.Tell(r);
    }
    everConnected_ = true;
    lastDownReason_.clear();
    for (auto& [port, feed] : feeds_) {
        feed->stateChanged = true;
        Send(*feed);
        TellStatus(*feed, true);
    }
}

void BrokerPublisher::OnDown(const std::string& reason) {
    connected_ = false;
    portOfMid_.clear();
    // What was not acknowledged is read back from the journal once the
    // broker is there again.
    for (auto& [port, feed] : feeds_) {
        feed->inflight.clear();
        Rewind(*feed);
    }
    if (reason.empty()) {
        retaking_ = true;
        return;
    }
    retaking_ = false;
    if (reason == lastDownReason_) return;
    lastDownReason_ = reason;
    Report r(Report::Kind::kBrokerDown);
    r.failure = {nullptr, 0, settings_.url, reason};
    r.number = static_cast<std::int64_t>(WaitingRecords());
    host_.Tell(r);
}

void BrokerPublisher::OnAcked(int mid) {
    const auto it = portOfMid_.find(mid);
    if (it == portOfMid_.end()) return;
    Feed& feed = *feeds_[it->second];
    portOfMid_.erase(it);
    for (Sent& s : feed.inflight) {
        if (s.mid != mid || s.acked) continue;
        s.acked = true;
        break;
    }
    Advance(feed);
}

void BrokerPublisher::Advance(Feed& feed) {
    while (!feed.inflight.empty() && feed.inflight.front().acked) {
        const Sent& s = feed.inflight.front();
        if (s.isEntry && s.place.seq > feed.acked.seq) {
            feed.acked = s.place;
            feed.placeDirty = true;
            if (feed.firstWritten != 0 && s.place.seq >= feed.firstWritten) {
                feed.waitingRecords -= std::min(feed.waitingRecords, s.records);
            }
        }
        feed.inflight.pop_front();
    }
}

void BrokerPublisher::OnResend(const std::string& topic, const std::string& payload) {
    Feed* feed = OwnFeed(topic);
    const std::optional<std::uint64_t> seq = ResendSeqOf(payload);
    // Nothing is kept for a request refused, and a seq past the latest
    // entry is none this station has.
    if (feed == nullptr || !seq || *seq == 0 || *seq > feed->head) return;
    // What the walk has still to send goes anyway, however it is asked for,
    // and a request the latest answer began with, repeated soon after, is
    // that answer's.
    if (*seq > feed->sentSeq) return;
    const Time now = std::chrono::steady_clock::now();
    if (now - feed->lastAnswer < kAnswerEvery && *seq >= feed->answeredFrom) return;
    if (feed->askedFrom == 0 || *seq < feed->askedFrom) feed->askedFrom = *seq;
}

// Requests are answered from the lowest seq asked for, one walk at a time:
// a walk that is under way is never begun again, so however requests come
// it reaches the latest entry, and what was written meanwhile goes out with
// it. The next begins once it has, and no sooner than kAnswerEvery after
// the one before: whoever publishes requests, the station sends its
// journal again no oftener than that (a collector asks again far less
// often).
void BrokerPublisher::Answer(Feed& feed) {
    const Time now = std::chrono::steady_clock::now();
    if (feed.askedFrom == 0 || now - feed.lastAnswer < kAnswerEvery) return;
    if (feed.answering && feed.sentSeq < feed.head) return;
    feed.walk.From(feed.askedFrom);
    feed.held.reset();
    feed.sentSeq = std::min(feed.sentSeq, feed.askedFrom - 1);
    feed.answeredFrom = std::exchange(feed.askedFrom, 0);
    feed.lastAnswer = now;
    feed.answering = true;
}

std::size_t BrokerPublisher::InFlight() const {
    return portOfMid_.size();
}

std::uint64_t BrokerPublisher::WaitingRecords() const {
    std::uint64_t n = 0;
    for (const auto& [port, feed] : feeds_) n += feed->waitingRecords;
    return n;
}

int BrokerPublisher::PumpWithinMs() const {
    constexpr int kIdleMs = 1000;
    int within = kIdleMs;
    for (const auto& [port, feed] : feeds_) {
        if (feed->held) within = std::min(within, static_cast<int>(kSignEvery.count()));
    }
    return within;
}

void BrokerPublisher::Rewind(Feed& feed) {
    feed.walk.After(feed.acked);
    feed.held.reset();
    feed.sentSeq = feed.acked.seq;
}

std::optional<bool> BrokerPublisher::SignNow(const Feed& feed, const JournalLine& line) const {
    if (signer_ == nullptr) return false;
    if (feed.unsigned_ + 1 >= kSignEveryLines) return true;
    if (line.seq < feed.head) return false;
    // At the end nothing waits: the last line goes signed now.
    if (closed_ || std::chrono::steady_clock::now() - feed.lastSigned >= kSignEvery) return true;
    return std::nullopt;
}

void BrokerPublisher::Send(Feed& feed) {
    JournalLine line;
    while (connected_ && InFlight() < static_cast<std::size_t>(kWindow)) {
        if (feed.held) {
            line = std::move(*feed.held);
            feed.held.reset();
        } else if (!feed.walk.Next(line)) {
            return;
        }
        const std::optional<bool> sign = SignNow(feed, line);
        if (!sign) {
            feed.held = std::move(line);
            return;
        }
        if (!SendEntry(feed, line, *sign)) {
            // The connection is going: what is not acknowledged goes again
            // once it is back.
            Rewind(feed);
            return;
        }
    }
}

bool BrokerPublisher::SendEntry(Feed& feed, const JournalLine& line, bool sign) {
    const auto entry = ParseLine(line.text);
    if (entry && !SendRecords(feed, line, *entry)) return false;
    const std::string topic = TopicFor(settings_.topicPrefix, feed.port, BrokerTopic::kJournal);
    JournalMessage m;
    m.line = line.text.substr(0, line.text.size() - 1);
    m.file = line.file;
    if (sign) {
        m.key = signer_->PublicHex();
        m.sig = signer_->Sign(SignedText(topic, m.file, m.line));
    }
    const bool sent = version_ >= 5 ? PublishTracked(feed, topic, m.line, PropertiesOf(m), &line,
                                                     entry ? RecordsOf(*entry) : 0)
                                    : PublishTracked(feed, topic, EnvelopeOf(m), {}, &line,
                                                     entry ? RecordsOf(*entry) : 0);
    if (!sent) return false;
    if (sign) {
        feed.lastSigned = std::chrono::steady_clock::now();
        feed.unsigned_ = 0;
    } else {
        ++feed.unsigned_;
    }
    feed.sentSeq = std::max(feed.sentSeq, line.seq);
    return true;
}

bool BrokerPublisher::SendRecords(Feed& feed, const JournalLine& line,
                                  const journal::Entry& entry) {
    const std::string event = entry.TextOf("event");
    const bool whole = event == "capture";
    if (event != "filed" && !whole) return true;
    // After a restart the entries not yet acknowledged tell the time too.
    NoteRecords(feed, line.seq, entry);
    RecordMessage m;
    m.file = entry.TextOf("file");
    m.time = entry.TextOf("time");
    m.seq = line.seq;
    m.port = feed.port;
    m.model = ModelOfFile(m.file);
    m.whole = whole;
    m.offset = whole ? 0 : entry.NumberOf("offset");
    platform::ReadRange(root_ + "/" + m.file, m.offset,
                        static_cast<std::size_t>(entry.NumberOf("bytes")), m.bytes);
    // A file named and never written is a file too: it goes as one empty
    // message, which makes it where it is collected.
    if (m.bytes.empty() && !whole) return true;
    if (!PublishTracked(feed, TopicFor(settings_.topicPrefix, feed.port, BrokerTopic::kRecords),
                        FormatRecordMessage(m), {})) {
        return false;
    }
    // The readings go with their records, on a resend too, so that a tool
    // that missed them has them again; a captured file is the
    // instrument's file, not readings.
    if (!settings_.values || whole) return true;
    return PublishTracked(feed, TopicFor(settings_.topicPrefix, feed.port, BrokerTopic::kValues),
                          FormatValuesMessage(m, HostOfPrefix(settings_.topicPrefix)), {});
}

bool BrokerPublisher::PublishTracked(Feed& feed, const std::string& topic,
                                     const std::string& payload,
                                     const platform::MqttProperties& properties,
                                     const JournalLine* line, std::uint64_t records) {
    const int mid = client_->Publish(topic, payload, false, properties);
    if (mid == 0) return false;
    Sent s;
    s.mid = mid;
    if (line != nullptr) {
        s.isEntry = true;
        s.place = JournalPlace{line->seq, line->file, line->end};
        s.records = records;
    }
    feed.inflight.push_back(std::move(s));
    portOfMid_[mid] = feed.port;
    return true;
}

void BrokerPublisher::TellStatus(Feed& feed, bool force) {
    if (!connected_ || feed.left) return;
    const Time now = std::chrono::steady_clock::now();
    const bool news = feed.stateChanged || feed.acked.seq != feed.statusSeq;
    if (!force && (!news || (!feed.stateChanged && now - feed.lastStatus < kStatusEvery))) return;
    // The seq named is the broker's: a collector that has less than that
    // has lost something on its way.
    client_->Publish(TopicFor(settings_.topicPrefix, feed.port, BrokerTopic::kStatus),
                     StatusMessage(feed.portState, feed.acked.seq, feed.lastRecord), true);
    feed.statusSeq = feed.acked.seq;
    feed.stateChanged = false;
    feed.lastStatus = now;
}

void BrokerPublisher::SavePlace(Feed& feed, bool now) {
    const Time t = std::chrono::steady_clock::now();
    if (!feed.placeDirty || (!now && t - feed.lastSave < kSaveEvery)) return;
    if (SaveSentPlace(SentPlacePath(stateDir_, feed.port), feed.acked).ok()) {
        feed.placeDirty = false;
    }
    feed.lastSave = t;
}

void BrokerPublisher::Close() {
    if (!started_ || closed_) return;
    closed_ = true;
    for (const platform::MqttEvent& e : client_->TakeEvents()) Take(e);
    for (auto& [port, feed] : feeds_) {
        if (connected_) {
            Send(*feed);
            client_->Publish(TopicFor(settings_.topicPrefix, port, BrokerTopic::kStatus),
                             OfflineMessage(), true);
        }
        SavePlace(*feed, true);
    }
    client_->Stop(kCloseGraceMs);
    for (const platform::MqttEvent& e : client_->TakeEvents()) {
        if (e.kind == platform::MqttEvent::Kind::kAcked) OnAcked(e.mid);
    }
    for (auto& [port, feed] : feeds_) SavePlace(*feed, true);
}

}  // namespace tallyport
