// Stations publishing through a real mosquitto to a real collector: each
// station a `tallyport --headless` in its own home, fed by a simulator,
// the broker on 127.0.0.1 on a free port with a configuration of the
// test's own. The collector's tree must end up equal to every station's
// files, byte for byte, however the broker and the collector come and go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/journal_walk.h"
#include "core/sent_place.h"
#include "platform/mqtt.h"
#include "tests/support/test_support.h"

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WaitFor;

constexpr auto kLong = std::chrono::seconds(60);

// A child process with its own environment, stderr into a file.
class Process {
public:
    Process(std::vector<std::string> args, std::map<std::string, std::string> env,
            const std::string& errFile) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::unsetenv("DISPLAY");
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Process() { End(SIGKILL); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void End(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

private:
    pid_t pid_ = -1;
};

int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool Listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// mosquitto on 127.0.0.1, its persistence kept only when it ends cleanly:
// killed, it loses what it held.
class Broker {
public:
    explicit Broker(const TempDir& dir) : dir_(dir), port_(FreePort()) {
        WriteText(dir_ / "mosquitto.conf", "listener " + std::to_string(port_) +
                                               " 127.0.0.1\n"
                                               "allow_anonymous true\n"
                                               "max_queued_messages 0\n"
                                               "max_inflight_messages 1000\n"
                                               "persistence true\n"
                                               "persistence_location " +
                                               dir_.path() +
                                               "/\n"
                                               "autosave_interval 0\n"
                                               "autosave_on_changes false\n");
    }
    void Start() {
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ / "mosquitto.conf"},
            std::map<std::string, std::string>{}, dir_ / "mosquitto.log");
        ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, std::chrono::seconds(10)));
    }
    void Kill() { process_->End(SIGKILL); }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    const TempDir& dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

std::map<std::string, std::string> HomeEnv(const TempDir& home) {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home / "config"},
            {"XDG_RUNTIME_DIR", home.path()},
            {"XDG_STATE_HOME", home / "state"}};
}

// One host: a home with its settings, a simulator on COM1 and the station.
struct Host {
    Host(const std::string& hostName, const std::string& url, int lines) : name(hostName) {
        WriteText(home / "config/tallyport/KORVAL.ini",
                  "[COM No]\nslot1=1\n[MODEL No]\nslot1=0\n[BROKER]\nURL=" + url +
                      "\nTOPIC PREFIX=tallyport/" + name + "\n");
        sim = std::make_unique<Process>(
            std::vector<std::string>{TALLYPORT_SIM, "--port", "1", "--rate", "200", "--count",
                                     std::to_string(lines)},
            HomeEnv(home), home / "sim.log");
        WaitFor([&] { return fs::exists(home / "config/tallyport/ports/COM1"); },
                std::chrono::seconds(10));
        StartStation();
    }
    void StartStation() {
        station = std::make_unique<Process>(
            std::vector<std::string>{TALLYPORT_BINARY, "--headless", "--slot", "1"}, HomeEnv(home),
            home / "station.err");
    }
    std::string Said() const { return ReadFileBytes(home / "station.err"); }
    // The last seq of its journal, and how far the broker has acknowledged it.
    std::uint64_t LastSeq() const {
        JournalWalk walk(home / "Velmora", 1);
        JournalLine line;
        std::uint64_t last = 0;
        while (walk.Next(line)) last = line.seq;
        return last;
    }
    std::uint64_t AckedSeq() const {
        return LoadSentPlace(SentPlacePath(home / "state/tallyport", 1)).seq;
    }

    std::string name;
    TempDir home;
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> station;
};

// The station's record files and journal day files, relative to its data root.
std::map<std::string, std::string> TreeOf(const std::string& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
        files[fs::relative(e.path(), root).string()] = ReadFileBytes(e.path().string());
    }
    return files;
}

bool SameTrees(const std::vector<std::unique_ptr<Host>>& hosts, const TempDir& central) {
    for (const auto& h : hosts) {
        const auto own = TreeOf(h->home / "Velmora");
        if (own.empty() || own != TreeOf(central / h->name)) return false;
    }
    return true;
}

std::unique_ptr<Process> StartCollector(const Broker& broker, const TempDir& central,
                                        const TempDir& logs) {
    return std::make_unique<Process>(
        std::vector<std::string>{TALLYPORT_BINARY, "collect", "--broker", broker.Url(), "--root",
                                 central.path()},
        std::map<std::string, std::string>{}, logs / "collect.err");
}

std::vector<std::unique_ptr<Host>> ThreeHosts(const Broker& broker, int lines) {
    std::vector<std::unique_ptr<Host>> hosts;
    for (const char* name : {"hostA", "hostB", "hostC"}) {
        hosts.push_back(std::make_unique<Host>(name, broker.Url(), lines));
    }
    return hosts;
}

bool SimsDone(std::vector<std::unique_ptr<Host>>& hosts) {
    for (auto& h : hosts) {
        if (h->sim->Running()) return false;
    }
    return true;
}

// The broker killed mid-run and started again, a station stopped and
// started again: every record and entry reaches the central tree, once.
TEST(Broker, ThreeStationsReachTheCentralTreeThroughRestarts) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    auto hosts = ThreeHosts(broker, 1500);

    ASSERT_TRUE(WaitFor([&] { return hosts[0]->AckedSeq() > 2; }, kLong));
    broker.Kill();
    ASSERT_TRUE(WaitFor(
        [&] { return hosts[0]->Said().find("broker mqtt://") != std::string::npos; }, kLong));
    hosts[1]->station->End(SIGTERM);
    broker.Start();
    hosts[1]->StartStation();

    ASSERT_TRUE(WaitFor([&] { return SimsDone(hosts); }, kLong));
    EXPECT_TRUE(WaitFor([&] { return SameTrees(hosts, central); }, kLong))
        << ReadFileBytes(logs / "collect.err");
}

// The hardest case: the collector away, everything acknowledged by a
// broker that is then killed before it saved anything. Broker and
// collector come back, the stations send nothing new, and the collector's
// request for what it lacks brings every record, once.
TEST(Broker, WhatABrokerLostIsAskedForAgainAndSentFromTheFiles) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFileBytes(logs / "collect.err").find("connected") != std::string::npos; },
        kLong));
    collector->End(SIGTERM);
    auto hosts = ThreeHosts(broker, 200);
    ASSERT_TRUE(WaitFor([&] { return SimsDone(hosts); }, kLong));
    for (auto& h : hosts) {
        ASSERT_TRUE(
            WaitFor([&] { return h->AckedSeq() > 0 && h->AckedSeq() == h->LastSeq(); }, kLong));
    }
    broker.Kill();
    broker.Start();
    collector = StartCollector(broker, central, logs);
    EXPECT_TRUE(WaitFor([&] { return SameTrees(hosts, central); }, kLong))
        << ReadFileBytes(logs / "collect.err");
}

// Anyone on the broker can publish under a host's topics. What they send
// must stay where that kind of message belongs: a journal line one line of
// its own port's journal, a record outside the journal, no file name that
// the operating system would read otherwise than it was checked. A record
// published after them all shows they were taken in and left out.
TEST(Broker, MessagesThatWouldLandElsewhereAreLeftOut) {
    TempDir brokerDir, central, logs;
    Broker broker(brokerDir);
    broker.Start();
    auto collector = StartCollector(broker, central, logs);
    platform::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = std::stoi(broker.Url().substr(broker.Url().rfind(':') + 1));
    platform::MqttClient client(o);
    std::string why;
    ASSERT_TRUE(client.Start(why)) << why;
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFileBytes(logs / "collect.err").find("connected") != std::string::npos; },
        kLong));
    const std::string line1 = R"({"seq":1,"prev":"0","time":"t","event":"start"})";
    const std::string line2 = R"({"seq":2,"prev":"0","time":"t","event":"end"})";
    const std::string journalCom1 = "journal/2024/COM_1/20240305.jsonl";
    const auto record = [](const std::string& file, const std::string& bytes) {
        return R"({"port":1,"model":1,"seq":1,"time":"t","file":")" + file +
               R"(","offset":0,"bytes":")" + bytes + R"("})";
    };
    const std::string fence = "TRV-410/2024/COM_3/20240305.csv";
    auto last = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(WaitFor(
        [&] {
            if (fs::exists(central / ("h1/" + fence))) return true;
            // Until the collector's subscription is surely in place.
            if (std::chrono::steady_clock::now() - last < std::chrono::seconds(1)) return false;
            last = std::chrono::steady_clock::now();
            client.TakeEvents();
            // Another port's journal, named on COM1's topic.
            client.Publish("tallyport/h1/COM1/journal", line1, false,
                           "journal/2024/COM_2/20240305.jsonl");
            // Two lines in one message.
            client.Publish("tallyport/h1/COM1/journal", line1 + "\n" + line2, false, journalCom1);
            // A record over the journal.
            client.Publish("tallyport/h1/COM1/records", record(journalCom1, "x\\n"), false);
            // A NUL inside a level: the path ends there for the system.
            client.Publish("tallyport/h1/COM1/records", record("..\\u0000/x.csv", "X"), false);
            client.Publish("tallyport/h1/COM3/records", record(fence, "1\\r\\n"), false);
            return false;
        },
        kLong));
    client.Stop(0);
    const std::string said = ReadFileBytes(logs / "collect.err");
    EXPECT_FALSE(fs::exists(central / "h1/journal")) << said;
    EXPECT_EQ(said.find("cannot write"), std::string::npos) << said;
    EXPECT_NE(said.find("left out"), std::string::npos) << said;
}

// A password written into the URL is refused without being repeated: it
// would otherwise stand in every message that names the broker.
TEST(Broker, AUrlWithAPasswordIsRefusedWithoutShowingIt) {
    TempDir logs;
    for (const char* url : {"mqtt://op:s3cr3t@127.0.0.1:1", "mqtt://op:s3cr3t@127.0.0.1"}) {
        SCOPED_TRACE(url);
        const std::string err = logs / "collect.err";
        ::unlink(err.c_str());
        Process collect({TALLYPORT_BINARY, "collect", "--broker", url, "--root", logs / "tree"}, {},
                        err);
        ASSERT_TRUE(WaitFor([&] { return !collect.Running(); }, kLong));
        const std::string said = ReadFileBytes(err);
        EXPECT_NE(said.find("no user or password"), std::string::npos) << said;
        EXPECT_EQ(said.find("s3cr3t"), std::string::npos) << said;
    }
}

// No broker at all: the reason on stderr, the records filed as always.
TEST(Broker, AnAbsentBrokerIsReportedAndFilingGoesOn) {
    TempDir unused;
    Broker broker(unused);  // never started: its port is free
    Host host("hostA", broker.Url(), 20);
    EXPECT_TRUE(WaitFor(
        [&] {
            return host.Said().find("cannot be reached: Connection refused") != std::string::npos;
        },
        kLong))
        << host.Said();
    EXPECT_TRUE(WaitFor([&] { return !host.sim->Running(); }, kLong));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& [file, bytes] : TreeOf(host.home / "Velmora")) {
                if (file.rfind("TRV-410/", 0) == 0 && !bytes.empty()) return true;
            }
            return false;
        },
        kLong));
}

// A password file that others may read is refused with its reason, and the
// station files without publishing.
TEST(Broker, APasswordFileOthersMayReadIsRefused) {
    TempDir home;
    WriteText(home / "pw", "secret\n", 0644);
    WriteText(home / "config/tallyport/KORVAL.ini",
              "[BROKER]\nURL=mqtt://127.0.0.1:1\nUSER=u\nPASSWORD FILE=" + (home / "pw") + "\n");
    Process station({TALLYPORT_BINARY, "--headless", "--slot", "1"}, HomeEnv(home),
                    home / "station.err");
    EXPECT_TRUE(WaitFor(
        [&] {
            return ReadFileBytes(home / "station.err").find("its mode is 0644") !=
                   std::string::npos;
        },
        kLong))
        << ReadFileBytes(home / "station.err");
}

}  // namespace
}  // namespace tallyport
