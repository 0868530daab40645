// Every station's way to the broker: each record it files, each journal
// entry and the port's state, published with QoS 1 (site/broker_messages.h).
//
// The journal is the queue. Entries are read back from the journal files
// (and a `filed` entry's records from the record files, at their offsets)
// in seq order, from just after the last entry the broker acknowledged;
// that place is all the publisher keeps (journal/sent_place.h). So a broker
// that is away or slow costs the station nothing: records are filed as
// always, and what the broker has not acknowledged goes later, in order,
// after a lost connection or a restart alike. A collector that finds a
// hole asks for the entries again from there, and they are read back the
// same way.
//
// Each journal line goes signed with the journal's key, or vouched for by
// a later signed line of its port (site/broker_messages.h): the last line
// there is to send is signed, and a line at least every kSignEveryLines.
// While lines come fast the last one waits up to kSignEvery for its
// signature, so that a busy port signs a few times a second, not at every
// write.
//
// It runs on the station's thread: the station tells it of each entry
// (JournalSink), the host calls Pump when Descriptor() is readable and
// once a second. The network is the client's own thread's business, and
// at most kWindow messages wait for their acknowledgement at a time.
//
// Its connection is the station's current port's: the client id is the
// port's (ClientIdFor), and the last will, "offline" retained on the port's
// status topic, tells the site when the station dies without a word; the
// broker gives it out one and a half keep-alives (kKeepAliveS) after it
// last heard from the station. The broker keeps the session for a day
// (kSessionExpiryS): a request to send again that comes while the station
// is away waits there for it. A station that moves to another port says
// "offline" for the old one and connects again as the new one's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/station_host.h"
#include "journal/journal.h"
#include "journal/journal_walk.h"
#include "platform/crypto.h"
#include "site/broker_settings.h"
#include "site/mqtt.h"

namespace tallyport {

class BrokerPublisher final : public JournalSink {
public:
    static constexpr int kWindow = 1000;
    // Short, for a dead station to show as offline within seconds: the
    // cost is one PINGREQ each 5 s of silence.
    static constexpr int kKeepAliveS = 5;
    static constexpr std::uint32_t kSessionExpiryS = 86400;
    // The ports a station keeps a journal for: COM1 to COM99.
    static constexpr int kLastPort = 99;
    static constexpr auto kSignEvery = std::chrono::milliseconds(100);
    static constexpr std::uint64_t kSignEveryLines = 1000;

    // `signer` signs what goes out; without one nothing is signed, and a
    // collector takes nothing of this station's.
    BrokerPublisher(StationHost& host, BrokerSettings settings, std::string dataRoot,
                    std::string stateDir, const platform::SigningKey* signer);
    ~BrokerPublisher() override;
    BrokerPublisher(const BrokerPublisher&) = delete;
    BrokerPublisher& operator=(const BrokerPublisher&) = delete;

    // Starts the connection; false (reported) when it cannot be set up.
    bool Start();
    int Descriptor() const { return client_->Descriptor(); }
    // Takes what the connection reports and sends what is due.
    void Pump();
    // How soon Pump wants to be called again at the latest.
    int PumpWithinMs() const;
    // The end: each port's status offline, the places kept.
    void Close();

    void Written(int port, const std::string& path, std::string_view line) override;

private:
    using Time = std::chrono::steady_clock::time_point;
    struct Sent {
        int mid = 0;
        bool acked = false;
        bool isEntry = false;       // the journal line, the last message of its entry
        JournalPlace place;         // for an entry: where it ends
        std::uint64_t records = 0;  // for an entry: the records it files
    };
    struct Feed {
        Feed(const std::string& root, int n) : port(n), walk(root, n) {}
        int port;
        JournalWalk walk;
        JournalPlace acked;
        std::deque<Sent> inflight;
        // The last line there is to send, waiting for its signature.
        std::optional<JournalLine> held;
        Time lastSigned{};
        std::uint64_t unsigned_ = 0;  // lines sent since the last signed one
        std::uint64_t head = 0;       // the latest entry written
        // The records of this run's entries, from `firstWritten` on, that
        // the broker has not acknowledged yet.
        std::uint64_t firstWritten = 0;
        std::uint64_t waitingRecords = 0;
        std::string portState = "unopened";
        // The time of the latest entry that filed records, and its seq.
        std::string lastRecord;
        std::uint64_t lastRecordSeq = 0;
        std::uint64_t statusSeq = 0;  // the seq the last status named
        bool left = false;            // the station has moved to another port
        // A collector's request, answered once the events taken with it are
        // all in: however many come, the port's journal is walked once.
        std::uint64_t askedFrom = 0;
        std::uint64_t answeredFrom = 0;  // where the latest answer began, at
        Time lastAnswer{};
        bool answering = false;     // a walk begun for a request has not reached the head
        std::uint64_t sentSeq = 0;  // the latest entry the walk has sent
        bool stateChanged = true;
        bool placeDirty = false;
        Time lastStatus{};
        Time lastSave{};
    };

    Feed& FeedOf(int port);
    void Follow(int port);
    static void NoteRecords(Feed& feed, std::uint64_t seq, const journal::Entry& entry);
    Feed* OwnFeed(const std::string& resendTopic);
    void Answer(Feed& feed);
    void Take(const platform::MqttEvent& e);
    void OnConnected();
    void OnDown(const std::string& reason);
    void OnAcked(int mid);
    void OnResend(const std::string& topic, const std::string& payload);
    void Send(Feed& feed);
    // Whether `line` goes signed; nothing when it waits for its signature.
    std::optional<bool> SignNow(const Feed& feed, const JournalLine& line) const;
    void Rewind(Feed& feed);
    bool SendEntry(Feed& feed, const JournalLine& line, bool sign);
    bool SendRecords(Feed& feed, const JournalLine& line, const journal::Entry& entry);
    bool PublishTracked(Feed& feed, const std::string& topic, const std::string& payload,
                        const platform::MqttProperties& properties,
                        const JournalLine* line = nullptr, std::uint64_t records = 0);
    void Advance(Feed& feed);
    void TellStatus(Feed& feed, bool force);
    void SavePlace(Feed& feed, bool now);
    std::size_t InFlight() const;
    std::uint64_t WaitingRecords() const;

    StationHost& host_;
    const BrokerSettings settings_;
    const platform::SigningKey* signer_;
    int version_ = 5;  // of the connection taken
    const std::string root_;
    const std::string stateDir_;
    std::unique_ptr<platform::MqttClient> client_;
    std::map<int, std::unique_ptr<Feed>> feeds_;
    std::map<int, int> portOfMid_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool retaking_ = false;  // closed by the client to connect as another port
    int currentPort_ = 0;    // the port the will is for; 0: none yet
    bool started_ = false;
    std::string lastDownReason_;  // reported; empty while connected
    bool closed_ = false;
};

// The client id of the station on `port` under `topicPrefix`: one station
// holds a port at a time, so the id is its own, and the one that takes the
// port next takes its session too, with the requests waiting there.
std::string ClientIdFor(const std::string& topicPrefix, int port);

}  // namespace tallyport
