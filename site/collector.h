// The collector: what every station publishes, written into one tree on
// the machine that keeps them all, in each station's own layout:
//
//   <root>/<host>/<the station's data root, byte for byte>
//
// Nothing enters a host's folder unless that host's station vouched for
// it. A journal line is taken only as the next of its port's chain: its
// `prev` is the hash of the tree's last line, and it is signed with the
// host's key (site/host_keys.h) or is on the way back from a signed line
// of the same port, whose chain of hashes runs through it. The records of
// a write are taken only with the line that accounts for them, when their
// bytes have the SHA-256 that line names. Anything else is refused: said,
// never written. What the tree accounts for is never written again.
//
// Lines and records wait in memory until they can be taken. A hole (a
// later line, or a status naming an entry the tree lacks) that stays
// unfilled is asked for again on the station's resend topic, and the
// station answers from its files. A line whose records never come (the
// broker lost them, or the station no longer has them) is asked for a few
// times, then taken as it stands.
//
// Every write goes to its path in the tree, whole or not at all
// (platform/tree_files.h); a full disk is waited out and the writes tried
// again. A journal file found other than the collector left it (a host's
// folder moved away) makes the collector read where the tree stands again
// and ask for the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/tree_files.h"
#include "site/broker_messages.h"
#include "site/host_keys.h"
#include "site/mqtt.h"

namespace tallyport {

struct CollectorNote {
    enum class Kind : std::uint8_t {
        kConnected,   // the broker took the connection
        kDown,        // the broker is lost: `failure` says why
        kUnwritable,  // a file of the tree, `failure`'s object, could not be written
        kRefused,     // a message on `failure`'s object (a topic) was not taken: why
        kKey,         // the key of the host `failure.object`: what was done
    };
    Kind kind;
    platform::Failure failure;  // none when connected
};

// What the collector has done since it was last asked: for its operator,
// once a minute and on request.
struct CollectorTally {
    std::vector<std::string> hosts;  // every host heard from, in order
    std::uint64_t records = 0;       // writes of records put into the tree
    std::uint64_t holes = 0;         // requests to send again
};

class Collector {
public:
    using Notes = std::function<void(const CollectorNote&)>;

    // `filter` is what it subscribes to, "tallyport/#": the level after
    // its fixed part is the host. `trustFolder`: the site's keys, or empty
    // to pin each host's first.
    Collector(std::string root, std::string filter, std::string trustFolder,
              platform::MqttClient& client, Notes notes);

    // Subscribes; the client is started by whoever owns it.
    void Start();
    // Takes what the connection reports; asks again for holes left open.
    void Pump();
    // The hosts so far, and the records and holes since the last call.
    CollectorTally TakeTally();

private:
    using Time = std::chrono::steady_clock::time_point;
    struct Line {
        std::string text;  // with its LF
        std::string file;
        std::string hash;  // hex SHA-256 of `text`
        std::string prev;
        bool vouched = false;
        bool signedHere = false;  // its own signature covers its file
        bool seal = false;
        // What it costs to keep waiting.
        std::size_t Size() const {
            return text.size() + file.size() + hash.size() + prev.size() + 128;
        }
    };
    struct PortLog {
        bool loaded = false;
        std::uint64_t next = 1;  // the seq the tree waits for
        std::string tailHash;    // of the tree's last line
        std::string tailFile;    // where it is, and where that file ends
        std::uint64_t tailEnd = 0;
        std::uint64_t known = 0;                                     // the latest seq heard of
        std::map<std::uint64_t, std::vector<Line>> lines;            // waiting
        std::map<std::uint64_t, std::vector<RecordMessage>> writes;  // waiting
        std::size_t waitingBytes = 0;
        Time progress{};
        Time asked{};
        Time retryAt{};  // a write the disk refused is tried again then
        // The entry `next` whose line came without its records, and how
        // often the station has answered a request for it without them: a
        // request it has not answered yet does not count.
        std::uint64_t shortSeq = 0;
        int shortAsks = 0;
        bool askPending = false;
    };
    using Key = std::pair<std::string, int>;

    // Whether a message of `host`'s port is looked at: never for a host
    // the site gave no key for, and only for so many ports of hosts whose
    // key is not known yet.
    bool Admits(const std::string& host, int port, const std::string& topic);
    void OnMessage(const platform::MqttEvent& e);
    void TakeRecords(const std::string& host, int port, const std::string& topic,
                     const std::string& payload);
    void TakeLine(const std::string& host, int port, const platform::MqttEvent& e);
    // Whether a signed line's signature is the host's; said when not.
    bool Vouches(const std::string& host, const std::string& topic, const JournalMessage& m);
    // Keeps `line` to wait as a candidate for entry `seq`; false when it
    // cannot be the station's.
    bool Hold(PortLog& log, std::uint64_t seq, Line line);
    // Marks the lines a vouched line at `seq` chains back through.
    void VouchBack(PortLog& log, std::uint64_t seq);
    // Takes into the tree what can be taken, in seq order.
    void Advance(const Key& key, PortLog& log);
    // Entry `seq`'s line and records into the tree; false when it must wait.
    bool Put(const Key& key, PortLog& log, const Line& line);
    // The records `line` accounts for, written; false when they must wait.
    bool PutRecords(const Key& key, PortLog& log, const Line& line);
    // Whether the tree's journal still ends where the collector left it: a
    // folder moved away, or a file cut, has lost what was written.
    bool TailStands(const Key& key, const PortLog& log) const;
    // The line appended where the tree's journal ends; false when not.
    bool PutLine(const Key& key, PortLog& log, const Line& line);
    PortLog& LogOf(const Key& key);
    void Reload(const Key& key, PortLog& log);
    // Room for `size` bytes more to wait in memory; false when there is none.
    bool Reserve(PortLog& log, std::size_t size);
    void Release(PortLog& log, std::size_t size);
    void Purge(PortLog& log);
    // The candidates of one entry that nothing vouches for, gone.
    void DropUnvouched(PortLog& log, std::vector<Line>& held);
    std::string TopicOf(const Key& key, BrokerTopic which) const;
    void AskForHoles();
    // Whether `why` was said of `about` within the last minute; it counts
    // as said now when not.
    bool SaidLately(const std::string& about, const std::string& why);
    void Refuse(const std::string& topic, const std::string& why);
    void Unwritable(platform::Failure failure, PortLog& log);
    void Note(CollectorNote::Kind kind, platform::Failure failure = {});

    const std::string root_;
    const std::string filter_;
    const std::string base_;  // the filter without "/#"
    platform::MqttClient& client_;
    Notes notes_;
    platform::TreeFiles tree_;
    HostKeys keys_;
    std::map<Key, PortLog> logs_;
    // When each topic's refusal of each kind was last said.
    std::map<std::pair<std::string, std::string>, Time> said_;
    std::size_t waitingBytes_ = 0;  // of all ports
    std::set<Key> unkeyed_;         // ports taken in before their host's key was known
    std::uint64_t recordsTaken_ = 0;
    std::uint64_t holesAsked_ = 0;
};

// The collector's client id: the same for the same machine, tree and
// filter, so the broker keeps its session while it is away.
std::string CollectorClientId(const std::string& root, const std::string& filter);

}  // namespace tallyport
