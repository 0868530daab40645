// How stations and the collector hold their connections to the broker: the
// last will that tells the site a station has died, the sessions the broker
// keeps while a client is away, a broker that speaks only MQTT 3.1.1, and
// the broker's ACL that keeps each station to its own topics. Real brokers
// on 127.0.0.1 (mosquitto set up as the README's site, and aedes for 3.1.1),
// real stations and the real collector.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "journal/entry.h"
#include "journal/journal_walk.h"
#include "site/broker_messages.h"
#include "site/broker_publisher.h"
#include "site/broker_settings.h"
#include "site/mqtt.h"
#include "tests/support/broker_rig.h"
#include "tests/support/test_support.h"

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using testing::Broker;
using testing::FreePort;
using testing::Host;
using testing::kLong;
using testing::Listener;
using testing::Process;
using testing::ReadFileBytes;
using testing::StartCollector;
using testing::TempDir;
using testing::TreeOf;
using testing::WaitFor;
using testing::WriteFileMade;
using Clock = std::chrono::steady_clock;

// The README's ACL (its broker step): each station writes below its own
// prefix, tallyport/<login>, and reads its own requests to send again; the
// collector reads everything and writes those requests.
constexpr char kAcl[] =
    "pattern write tallyport/%u/#\n"
    "pattern read tallyport/%u/+/resend\n"
    "user collector\n"
    "topic read tallyport/#\n"
    "topic write tallyport/+/+/resend\n";

std::string PasswordOf(const std::string& login) {
    return login + "-secret";
}

// A mosquitto as the README's site has it: a login for each of two
// stations, line1 and line2, and one for the collector, and the ACL.
class Site {
public:
    Site() : broker_(dir_, Logins(dir_), dir_ / "acl") { broker_.Start(); }

    const Broker& broker() const { return broker_; }
    std::string Log() const { return ReadFileBytes(dir_ / "mosquitto.log"); }
    int Port() const { return std::stoi(broker_.Url().substr(broker_.Url().rfind(':') + 1)); }
    // The password file of `login`, mode 0600 as the station wants it.
    std::string PasswordFile(const std::string& login) const {
        const std::string file = dir_ / (login + ".pw");
        WriteFileMade(file, PasswordOf(login) + "\n", 0600);
        return file;
    }
    // More of a station's [BROKER] section: its login.
    std::string StationLogin(const std::string& login) const {
        return "USER=" + login + "\nPASSWORD FILE=" + PasswordFile(login) + "\n";
    }
    std::vector<std::string> CollectorLogin() const {
        return {"--user", "collector", "--password-file", PasswordFile("collector")};
    }

private:
    static Listener Logins(const TempDir& dir) {
        const std::string passwords = dir / "passwords";
        std::string create = " -c";
        for (const char* login : {"line1", "line2", "collector"}) {
            const std::string command = "mosquitto_passwd" + create + " -b " + passwords + " " +
                                        login + " " + PasswordOf(login) + " >>" + dir.path() +
                                        "/passwd.log 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << ReadFileBytes(dir / "passwd.log");
            create.clear();
        }
        ::chmod(passwords.c_str(), 0644);
        WriteFileMade(dir / "acl", kAcl);
        Listener l;
        l.passwords = passwords;
        return l;
    }

    TempDir dir_;
    Broker broker_;
};

// A client of the test's own that keeps what comes to it.
class Watcher {
public:
    // `login` empty: anonymous.
    Watcher(int port, const std::string& login, int protocol = 0)
        : client_(OptionsOf(port, login, protocol)) {}
    ~Watcher() { client_.Stop(0); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool Connect(const std::vector<std::string>& filters) {
        for (const std::string& f : filters) client_.Subscribe(f);
        if (!client_.Start().ok()) return false;
        return WaitFor([&] { return Take(), version > 0; }, kLong);
    }
    void Take() {
        for (platform::MqttEvent& e : client_.TakeEvents()) {
            if (e.kind == platform::MqttEvent::Kind::kConnected) version = e.version;
            if (e.kind == platform::MqttEvent::Kind::kDown) ++downs;
            if (e.kind == platform::MqttEvent::Kind::kMessage) messages.push_back(std::move(e));
        }
    }
    // The latest payload on `topic`; empty when none came.
    std::string Last(const std::string& topic) {
        Take();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->topic == topic) return it->payload;
        }
        return {};
    }
    // The messages on topics that end in `suffix`.
    std::size_t CountEndingIn(const std::string& suffix) {
        Take();
        std::size_t n = 0;
        for (const auto& m : messages) {
            n += m.topic.size() >= suffix.size() &&
                 m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return n;
    }
    bool Saw(const std::string& payload) {
        Take();
        for (const auto& m : messages) {
            if (m.payload == payload) return true;
        }
        return false;
    }
    platform::MqttClient& client() { return client_; }

    int version = 0;
    int downs = 0;
    std::vector<platform::MqttEvent> messages;

private:
    static platform::MqttOptions OptionsOf(int port, const std::string& login, int protocol) {
        platform::MqttOptions o;
        o.host = "127.0.0.1";
        o.port = port;
        o.user = login;
        o.password = login.empty() ? std::string() : PasswordOf(login);
        o.protocol = protocol;
        return o;
    }
    platform::MqttClient client_;
};

std::string StatusTopic(const std::string& host, int port) {
    return TopicFor("tallyport/" + host, port, BrokerTopic::kStatus);
}

bool Online(const std::string& status) {
    return StatusSeq(status).has_value();
}

// The time of the last entry of COM1's journal below `root` that filed
// records, as the journal has it.
std::string LastRecordTime(const std::string& root) {
    JournalWalk walk(root, 1);
    JournalLine line;
    std::string time;
    while (walk.Next(line)) {
        const auto entry = journal::ParseEntry(line.text.substr(0, line.text.size() - 1));
        if (entry && entry->TextOf("event") == "filed") time = entry->TextOf("time");
    }
    return time;
}

// The record files below a data root or a host's folder of the central
// tree, without the journal.
std::map<std::string, std::string> RecordFilesOf(const std::string& root) {
    std::map<std::string, std::string> files = TreeOf(root);
    for (auto it = files.begin(); it != files.end();) {
        it = it->first.rfind("journal/", 0) == 0 ? files.erase(it) : std::next(it);
    }
    return files;
}

// Its status names its last record's time. Killed, the station is said
// offline by the broker at once, as the system closes its connection;
// frozen (a machine that stops, a cable pulled), within one and a half
// keep-alives, the broker having heard nothing from it since.
TEST(BrokerTransport, AStationThatDiesIsOfflineWithinOneAndAHalfKeepAlives) {
    Site site;
    Watcher watcher(site.Port(), "collector");
    ASSERT_TRUE(watcher.Connect({"tallyport/line1/+/status"}));
    const std::string topic = StatusTopic("line1", 1);
    for (const int sig : {SIGKILL, SIGSTOP}) {
        Host host("line1", site.broker().Url(), Host::kOwnPort, site.StationLogin("line1"));
        ASSERT_TRUE(host.pty->AwaitOpened(std::chrono::seconds(10))) << host.Said();
        host.pty->Send("1.23\r\n4.56\r\n");
        ASSERT_TRUE(WaitFor(
            [&] {
                return !LastRecordTime(host.home / "Velmora").empty() &&
                       host.AckedSeq() == host.LastSeq() &&
                       StatusSeq(watcher.Last(topic)) == host.AckedSeq();
            },
            kLong))
            << host.Said() << watcher.Last(topic);
        const auto status = journal::ParseEntry(watcher.Last(topic));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->TextOf("port"), "open");
        EXPECT_EQ(status->TextOf("time"), LastRecordTime(host.home / "Velmora"));

        const auto died = Clock::now();
        host.station->Signal(sig);
        EXPECT_TRUE(WaitFor([&] { return watcher.Last(topic) == OfflineMessage(); }, kLong))
            << watcher.Last(topic);
        const auto took = std::chrono::duration<double>(Clock::now() - died).count();
        std::printf("%s: offline %.1f s after (keep-alive %d s)\n", strsignal(sig), took,
                    BrokerPublisher::kKeepAliveS);
        // mosquitto counts its clients' silence in whole seconds, and looks
        // at a second once it has ended: up to 2 s past the bound, and a
        // loaded machine adds its own delay to the broker's and the test's.
        EXPECT_LT(took, 1.5 * BrokerPublisher::kKeepAliveS + 4) << strsignal(sig);
        host.station->End(SIGKILL);
        host.station.reset();
    }
}

// A publisher that takes COM1, then moves to COM2 and stays there, in a
// process of its own for the test to kill; it never returns.
[[noreturn]] void PublishAndMove(int brokerPort, const std::string& home) {
    struct Quiet : StationHost {
        void Tell(const Report& r) override { up = up || r.kind == Report::Kind::kBrokerUp; }
        void RecordsHeld() override {}
        bool up = false;
    } host;
    BrokerSettings s;
    ParseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(brokerPort), s);
    s.topicPrefix = "tallyport/line1";
    s.user = "line1";
    s.password = PasswordOf("line1");
    BrokerPublisher publisher(host, s, home + "/data", home + "/state", nullptr);
    publisher.Start();
    const auto start = [](int seq) {
        return "{\"seq\":" + std::to_string(seq) +
               ",\"time\":\"2027-01-03T21:16:47.527+00:00\",\"event\":\"start\",\"device\":\"\"}\n";
    };
    // The publisher's own loop, as a station runs it: woken by its
    // connection's news, and at least as often as it asks.
    const auto pump = [&] {
        pollfd news{publisher.Descriptor(), POLLIN, 0};
        ::poll(&news, 1, publisher.PumpWithinMs());
        publisher.Pump();
    };
    publisher.Written(1, {}, start(1));
    while (!host.up) pump();
    publisher.Written(2, {}, start(1));
    for (;;) pump();
}

// A forked child, killed and waited for however the test ends.
struct Child {
    ~Child() { Kill(); }
    void Kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t pid;
};

// The station that moves to another port says the old one is offline,
// and its will moves with it: killed, the new port is said offline too.
TEST(BrokerTransport, TheWillFollowsTheStationToItsNewPort) {
    Site site;
    Watcher watcher(site.Port(), "collector");
    ASSERT_TRUE(watcher.Connect({"tallyport/line1/+/status"}));
    TempDir home;
    const pid_t child = ::fork();
    if (child == 0) PublishAndMove(site.Port(), home.path());
    Child station{child};
    ASSERT_TRUE(WaitFor(
        [&] {
            return Online(watcher.Last(StatusTopic("line1", 2))) &&
                   watcher.Last(StatusTopic("line1", 1)) == OfflineMessage();
        },
        kLong))
        << watcher.Last(StatusTopic("line1", 1)) << " / " << watcher.Last(StatusTopic("line1", 2));
    station.Kill();
    EXPECT_TRUE(
        WaitFor([&] { return watcher.Last(StatusTopic("line1", 2)) == OfflineMessage(); }, kLong));
}

// The collector away for ten seconds while the station files: what came
// meanwhile waits at the broker in the collector's session and comes when
// it is back, with no request to send it again.
TEST(BrokerTransport, TheBrokerKeepsWhatComesForAnAbsentCollector) {
    Site site;
    TempDir central, logs;
    Watcher requests(site.Port(), "collector");
    ASSERT_TRUE(requests.Connect({"tallyport/+/+/resend"}));
    // The collector first, so that it misses nothing of the station's.
    auto collector = StartCollector(site.broker(), central.path(), logs, site.CollectorLogin());
    ASSERT_TRUE(WaitFor(
        [&] { return site.Log().find(" as tallyport-collect-") != std::string::npos; }, kLong))
        << site.Log();
    Host host("line1", site.broker().Url(), Host::kOwnPort, site.StationLogin("line1"));
    ASSERT_TRUE(host.pty->AwaitOpened(std::chrono::seconds(10))) << host.Said();
    const auto same = [&] {
        const auto own = TreeOf(host.home / "Velmora");
        return RecordFilesOf(host.home / "Velmora").size() > 0 && own == TreeOf(central / "line1");
    };
    host.pty->Send("1.00\r\n");
    ASSERT_TRUE(WaitFor(same, kLong)) << ReadFileBytes(logs / "collect.err") << host.Said();

    collector->End(SIGTERM);
    const auto away = Clock::now();
    // Lines for 10 s, each once the broker has taken the one before.
    for (int i = 2; Clock::now() - away < std::chrono::seconds(10); ++i) {
        const std::uint64_t before = host.LastSeq();
        host.pty->Send(std::to_string(i) + ".00\r\n");
        ASSERT_TRUE(WaitFor(
            [&] { return host.LastSeq() > before && host.AckedSeq() == host.LastSeq(); }, kLong))
            << host.Said();
    }
    ASSERT_NE(TreeOf(host.home / "Velmora"), TreeOf(central / "line1"));

    collector = StartCollector(site.broker(), central.path(), logs, site.CollectorLogin());
    EXPECT_TRUE(WaitFor(same, kLong)) << ReadFileBytes(logs / "collect.err");
    EXPECT_EQ(requests.CountEndingIn("/resend"), 0U);
}

// A request to send again that comes while the station is away waits in
// the station's session, and is answered when it is back.
TEST(BrokerTransport, ARequestWhileTheStationIsAwayIsAnsweredOnItsReturn) {
    Site site;
    Watcher watcher(site.Port(), "collector");
    ASSERT_TRUE(watcher.Connect({"tallyport/line1/COM1/journal"}));
    Host host("line1", site.broker().Url(), 5, site.StationLogin("line1"));
    ASSERT_TRUE(WaitFor(
        [&] {
            return !host.sim->Running() && host.LastSeq() != 0 && host.AckedSeq() == host.LastSeq();
        },
        kLong))
        << host.Said();
    host.station->End(SIGTERM);
    const std::size_t before = watcher.CountEndingIn("/journal");
    watcher.client().Publish(TopicFor("tallyport/line1", 1, BrokerTopic::kResend), "1", false);

    host.StartStation();
    // Its own start and end add two entries; the answer is every entry again.
    EXPECT_TRUE(WaitFor(
        [&] {
            return watcher.CountEndingIn("/journal") >=
                   before + static_cast<std::size_t>(host.LastSeq());
        },
        kLong))
        << host.Said() << watcher.CountEndingIn("/journal") << " of " << before;
}

// aedes, a broker that speaks 3.1.1 alone, with its sessions in memory.
class Aedes {
public:
    explicit Aedes(const TempDir& dir) : port_(FreePort()) {
        process_ = std::make_unique<Process>(
            std::vector<std::string>{NodePath(), TALLYPORT_AEDES_SCRIPT, std::to_string(port_)},
            std::map<std::string, std::string>{
                {"NODE_PATH", std::string(TALLYPORT_TEST_BROKER) + "/node_modules"}},
            dir / "aedes.log", true);
        ready_ = WaitFor([&] { return ReadFileBytes(dir / "aedes.log").find("ready") == 0; },
                         std::chrono::seconds(20));
        log_ = dir / "aedes.log";
    }
    ~Aedes() { process_->End(SIGTERM); }
    Aedes(const Aedes&) = delete;
    Aedes& operator=(const Aedes&) = delete;

    static std::string NodePath() { return testing::NodePath(); }
    bool ready() const { return ready_; }
    std::string Log() const { return ReadFileBytes(log_); }
    int port() const { return port_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    bool ready_ = false;
    std::string log_;
    std::unique_ptr<Process> process_;
};

// Through a 3.1.1 broker, each offered 5 first: the station's records and
// journal reach the collector's tree byte for byte, and its status is there
// to read.
TEST(BrokerTransport, StationAndCollectorWorkThroughABrokerThatSpeaks311Only) {
    if (Aedes::NodePath().empty()) GTEST_SKIP() << "no node: tools/install-deps.sh installs it";
    ASSERT_TRUE(fs::exists(std::string(TALLYPORT_TEST_BROKER) + "/node_modules/aedes"))
        << "aedes is not installed in " << TALLYPORT_TEST_BROKER << ": run tools/install-deps.sh";
    TempDir dir, central, logs;
    Aedes aedes(dir);
    ASSERT_TRUE(aedes.ready()) << aedes.Log();
    Watcher watcher(aedes.port(), {});
    ASSERT_TRUE(watcher.Connect({"tallyport/line1/+/status"}));
    EXPECT_EQ(watcher.version, 4);

    std::vector<std::string> args{TALLYPORT_BINARY, "collect", "--broker",
                                  aedes.Url(),      "--root",  central.path()};
    Process collector(args, {}, logs / "collect.err");
    Host host("line1", aedes.Url(), 40);
    ASSERT_TRUE(WaitFor(
        [&] {
            return !host.sim->Running() && !RecordFilesOf(host.home / "Velmora").empty() &&
                   TreeOf(host.home / "Velmora") == TreeOf(central / "line1");
        },
        kLong))
        << host.Said() << ReadFileBytes(logs / "collect.err") << aedes.Log();
    EXPECT_TRUE(WaitFor([&] { return Online(watcher.Last(StatusTopic("line1", 1))); }, kLong));
    EXPECT_EQ(host.Said().find("refused"), std::string::npos) << host.Said();
}

// Told which version to speak, a client speaks that one only, and says
// which it took.
TEST(BrokerTransport, TheVersionTakenIsTold) {
    Site site;
    struct Case {
        int protocol, taken;
    };
    for (const Case c : {Case{0, 5}, Case{5, 5}, Case{4, 4}}) {
        Watcher w(site.Port(), "collector", c.protocol);
        ASSERT_TRUE(w.Connect({}));
        EXPECT_EQ(w.version, c.taken) << "asked for " << c.protocol;
    }
}

// Another station's login can neither read line1's topics nor write on
// them: mosquitto leaves its subscription out and drops its connection at
// the first message. Nothing of it reaches line1's subscribers or the
// central tree. The broker hands on what it takes in order, so once a
// message of the collector's to it, or a record line1 files after the
// forgeries, has come through, anything before would have too.
TEST(BrokerTransport, AStationCannotWriteOrReadAnotherStationsTopics) {
    Site site;
    TempDir central, logs;
    Watcher subscriber(site.Port(), "collector");
    ASSERT_TRUE(subscriber.Connect({"tallyport/#"}));
    Host host("line1", site.broker().Url(), Host::kOwnPort, site.StationLogin("line1"));
    ASSERT_TRUE(host.pty->AwaitOpened(std::chrono::seconds(10))) << host.Said();
    auto collector = StartCollector(site.broker(), central.path(), logs, site.CollectorLogin());
    host.pty->Send("1.00\r\n2.00\r\n");
    ASSERT_TRUE(WaitFor(
        [&] {
            return !RecordFilesOf(host.home / "Velmora").empty() &&
                   TreeOf(host.home / "Velmora") == TreeOf(central / "line1");
        },
        kLong))
        << ReadFileBytes(logs / "collect.err") << host.Said();
    const auto before = TreeOf(central / "line1");

    Watcher reader(site.Port(), "line2");
    ASSERT_TRUE(reader.Connect({"tallyport/line1/#", "tallyport/line2/COM1/resend"}));
    subscriber.client().Publish(TopicFor("tallyport/line2", 1, BrokerTopic::kResend), "7", false);
    ASSERT_TRUE(WaitFor([&] { return reader.Saw("7"); }, kLong)) << site.Log();
    for (const auto& m : reader.messages) {
        EXPECT_NE(m.topic.rfind("tallyport/line1/", 0), 0U) << m.topic << " " << m.payload;
    }

    RecordMessage forged;
    forged.file = "TRV-410/2027/COM_1/20270103.csv";
    forged.bytes = "forged\r\n";
    forged.seq = 99;
    forged.port = 1;
    forged.model = 1;
    const std::string line =
        "{\"seq\":99,\"time\":\"2027-01-03T21:16:47.527+00:00\",\"event\":\"forged\"}";
    struct Forgery {
        BrokerTopic which;
        std::string payload;
        platform::MqttProperties properties;
    };
    for (const Forgery& f :
         {Forgery{BrokerTopic::kRecords, FormatRecordMessage(forged), {}},
          Forgery{BrokerTopic::kJournal, line, {{"file", "journal/2027/COM_1/20270103.jsonl"}}},
          Forgery{BrokerTopic::kResend, "1", {}}}) {
        Watcher writer(site.Port(), "line2");
        ASSERT_TRUE(writer.Connect({}));
        writer.client().Publish(TopicFor("tallyport/line1", 1, BrokerTopic(f.which)), f.payload,
                                false, f.properties);
        EXPECT_TRUE(WaitFor([&] { return writer.Take(), writer.downs > 0; }, kLong))
            << "still connected after writing " << f.payload;
    }

    // A record of line1's own, filed after the forgeries: the broker hands
    // it on after anything it took before.
    host.pty->Send("3.00\r\n");
    ASSERT_TRUE(WaitFor([&] { return TreeOf(central / "line1") != before; }, kLong))
        << ReadFileBytes(logs / "collect.err") << site.Log();
    ASSERT_TRUE(
        WaitFor([&] { return TreeOf(central / "line1") == TreeOf(host.home / "Velmora"); }, kLong))
        << ReadFileBytes(logs / "collect.err");
    EXPECT_FALSE(subscriber.Saw(FormatRecordMessage(forged)));
    EXPECT_FALSE(subscriber.Saw(line));
    EXPECT_FALSE(subscriber.Saw("424242"));
    EXPECT_FALSE(ReadFileBytes(central / ("line1/" + forged.file)).find("forged") !=
                 std::string::npos);
}

// A session expiry or a protocol the collector cannot use is bad use, in
// the words it was written in; a station's PROTOCOL it cannot use is named
// on stderr, and the station files without publishing.
TEST(BrokerTransport, AnExpiryOrAProtocolThatCannotBeUsedIsRefusedAsWritten) {
    TempDir dir;
    const std::string ini = dir / "collect.ini";
    const std::string section =
        "[COLLECT]\nBROKER=mqtt://127.0.0.1:1\nROOT=" + (dir / "tree") + "\n";
    const std::vector<std::string> line{"--broker", "mqtt://127.0.0.1:1", "--root", dir / "tree"};
    const struct {
        std::string ini;  // empty: none written
        std::vector<std::string> more;
        std::string said;
    } cases[] = {
        {"", {"--protocol", "4"}, "--protocol 4 is to be 5 or 3.1.1"},
        {section + "PROTOCOL=3.1\n", {}, "the settings file " + ini + ": [COLLECT] PROTOCOL=3.1"},
        {"", {"--session-expiry", "-1"}, "--session-expiry -1 is not a number of seconds"},
        {"", {"--session-expiry", "4294967296"}, "--session-expiry 4294967296 is not"},
        {section + "SESSION EXPIRY=1d\n",
         {},
         "the settings file " + ini + ": [COLLECT] SESSION EXPIRY=1d is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ::unlink(ini.c_str());
        std::vector<std::string> args{TALLYPORT_BINARY, "collect"};
        if (c.ini.empty()) {
            args.insert(args.end(), line.begin(), line.end());
        } else {
            WriteFileMade(ini, c.ini);
            args.insert(args.end(), {"--config", ini});
        }
        args.insert(args.end(), c.more.begin(), c.more.end());
        const std::string err = dir / "collect.err";
        ::unlink(err.c_str());
        Process collect(args, {}, err);
        EXPECT_EQ(collect.Wait(), 2);
        EXPECT_EQ(ReadFileBytes(err).rfind("tallyport collect: " + c.said, 0), 0U)
            << ReadFileBytes(err);
    }

    Host host("line1", "mqtt://127.0.0.1:1", 5, "PROTOCOL=4\n");
    EXPECT_TRUE(WaitFor([&] { return host.Says("PROTOCOL is to be 5 or 3.1.1, not 4"); }, kLong))
        << host.Said();
    EXPECT_TRUE(WaitFor([&] { return host.Filed(); }, kLong)) << host.Said();
    EXPECT_FALSE(host.Says("cannot be reached")) << host.Said();
}

}  // namespace
}  // namespace tallyport
