// The collector: what every station publishes, written into one tree on
// the machine that keeps them all, in each station's own layout:
//
//   <root>/<host>/<the station's data root, byte for byte>
//
// A record is written at the offset its station filed it at, so however
// often the broker delivers it, it is there once. A journal line is
// appended only when it is the next of its port's sequence; an older one is
// a duplicate and skipped. A hole (a later line, or a status naming an
// entry the tree lacks) that stays unfilled is asked for again on the
// station's resend topic, and the station answers from its files.
//
// A line that accounts for records (`filed`, `capture`) is taken only once
// those records have reached the tree: they are messages of their own, and
// a broker that lost its subscriptions in a restart drops whatever a
// station sends before the collector has subscribed again, so the records
// can be lost while the line after them arrives. Until they come the line
// is a hole, asked for again; a station that keeps answering without them
// no longer has them, and its line is then taken as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_ranges.h"
#include "site/mqtt.h"

namespace tallyport {

struct CollectorNote {
    enum class Kind : std::uint8_t {
        kConnected,   // the broker took the connection
        kDown,        // the broker is lost: `failure` says why
        kUnwritable,  // a file of the tree, `failure`'s object, could not be written
        kRefused,     // a message on `failure`'s object (a topic) that is not one of ours
    };
    Kind kind;
    platform::Failure failure;  // none when connected
};

// What the collector has done since it was last asked: for its operator,
// once a minute and on request.
struct CollectorTally {
    std::vector<std::string> hosts;  // every host heard from, in order
    std::uint64_t records = 0;       // record messages written into the tree
    std::uint64_t holes = 0;         // requests to send again
};

class Collector {
public:
    using Notes = std::function<void(const CollectorNote&)>;

    // `filter` is what it subscribes to, "tallyport/#": the level after
    // its fixed part is the host.
    Collector(std::string root, std::string filter, platform::MqttClient& client, Notes notes);

    // Subscribes; the client is started by whoever owns it.
    void Start();
    // Takes what the connection reports; asks again for holes left open.
    void Pump();
    // The hosts so far, and the records and holes since the last call.
    CollectorTally TakeTally();

private:
    using Time = std::chrono::steady_clock::time_point;
    struct PortLog {
        bool loaded = false;
        std::uint64_t next = 1;   // the seq the tree waits for
        std::uint64_t known = 0;  // the latest seq heard of
        Time progress{};
        Time asked{};
        // The bytes [from, to) of `recordsFile` written for entry `next`,
        // as its records came before its line.
        std::uint64_t recordsSeq = 0;
        std::string recordsFile;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        // The entry `next` whose line came without its records, and how
        // often it has been asked for since.
        std::uint64_t shortSeq = 0;
        int shortAsks = 0;
    };

    void OnMessage(const platform::MqttEvent& e);
    // A link on the way to `rel` below the root, refused as the open's.
    platform::Failure Refused(const std::string& rel) const;
    void TakeRecord(const std::string& host, int port, const std::string& payload);
    // Whether the records that `line`, entry `seq`'s journal line,
    // accounts for were written as that entry's records.
    static bool RecordsTaken(const PortLog& log, std::uint64_t seq, const std::string& line);
    void TakeLine(const std::string& host, int port, const platform::MqttEvent& e);
    PortLog& LogOf(const std::string& host, int port);
    void AskForHoles();
    void Note(CollectorNote::Kind kind, platform::Failure failure = {});

    const std::string root_;
    const std::string filter_;
    const std::string base_;  // the filter without "/#"
    platform::MqttClient& client_;
    Notes notes_;
    platform::RangeWriter files_;
    std::map<std::pair<std::string, int>, PortLog> logs_;
    std::uint64_t recordsTaken_ = 0;
    std::uint64_t holesAsked_ = 0;
};

// The collector's client id: the same for the same machine and tree, so
// the broker keeps its session while it is away.
std::string CollectorClientId(const std::string& root);

}  // namespace tallyport
