// A site at the line's limit: STATIONS headless stations, each on a host of
// its own (a home and a topic prefix of its own), publishing through one
// mosquitto to one collector.
//
//   broker_bench [-s SECONDS] [-n STATIONS] [-r LINES] [-c CHUNK_MS] TALLYPORT
//
// Each station (TALLYPORT --headless --slot 1, model 10 on COM1) gets
// 3-byte lines at the line's limit, 3 490 a second (or LINES), in chunks
// every CHUNK_MS milliseconds (default 1), for SECONDS (default 10), paced
// as nine_stations paces them. The broker listens on 127.0.0.1 on a free
// port with the settings a site is told to use. Reported: the records a
// second that reach the central tree, the delay from a line's sending to
// its record's appearing in the central tree (median and 99th percentile;
// the tree is looked at every millisecond or so), the CPU time of the
// stations together, of the broker and of the collector as shares of one
// core, and whether every station's record file reached the central tree
// whole and once (the same bytes, as many records as lines sent).
//
// Beside it, in the same run, the broker's own floor for as many records:
// one QoS 1 message a record, from a libmosquitto client sending as fast
// as its acknowledgements come back, to one subscriber, through a broker
// of the same settings: a site with no batching at all.
//
// Needs /usr/sbin/mosquitto. Like nine_stations, run it on a quiet
// machine: CPU time is the processes' own, but the delays are wall-clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "bench/station_rig.h"
#include "site/mqtt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options : bench::Pacing {
    Options() { stations = 20; }
    std::string tallyport;
};

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return bound ? ntohs(a.sin_port) : 0;
}

bool Listening(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one record file below `root` outside its journal, once there is one.
std::string RecordFile(const std::string& root) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        std::string path = e.path().string();
        if (e.is_regular_file(ec) && path.find("/journal/") == std::string::npos &&
            e.path().extension() == ".csv") {
            return path;
        }
    }
    return {};
}

long FileSize(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// When the count of something reached a value: (count, seconds since t0).
using Steps = std::vector<std::pair<long, double>>;

// The time each of the first `n` items got there, from the steps.
std::vector<double> TimesOf(const Steps& steps, long n) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(n));
    for (const auto& [count, t] : steps) {
        while (static_cast<long>(times.size()) < std::min(count, n)) times.push_back(t);
    }
    return times;
}

double Percentile(std::vector<double>& values, double share) {
    if (values.empty()) return 0;
    const auto k = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

// mosquitto with the settings a site is told to use.
class Broker {
public:
    explicit Broker(const std::string& dir) : port_(FreePort()) {
        std::ofstream(dir + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                               << "allow_anonymous true\n"
                                                  "max_queued_messages 0\n"
                                                  "max_inflight_messages 1000\n"
                                                  "persistence true\n"
                                                  "persistence_location "
                                               << dir << "/\n";
        pid_ = bench::Spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"},
                            dir + "/mosquitto.log");
        ok_ = bench::WaitFor([&] { return Listening(port_); }, std::chrono::seconds(10));
    }
    ~Broker() { bench::Stop(pid_); }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

struct Station {
    std::unique_ptr<bench::Home> home;
    std::string name;
    bench::Pty port;
    pid_t pid = -1;
    Steps sent;     // lines written to the port
    Steps arrived;  // records in the central tree
    std::string centralFile;
};

class Site {
public:
    explicit Site(const Options& o) : o_(o), work_("broker-bench"), broker_(work_.dir()) {
        if (!broker_.ok()) return;
        central_ = work_.dir() + "/central";
        collector_ =
            bench::Spawn({o.tallyport, "collect", "--broker", broker_.Url(), "--root", central_},
                         work_.dir() + "/collect.err");
        for (int k = 0; k < o.stations; ++k) {
            auto s = std::make_unique<Station>();
            s->home = std::make_unique<bench::Home>("broker-bench");
            char name[16];
            std::snprintf(name, sizeof name, "host%02d", k + 1);
            s->name = name;
            s->home->WriteSettings("[COM No]\nslot1=1\n[MODEL No]\nslot1=9\n[BROKER]\nURL=" +
                                   broker_.Url() + "\nTOPIC PREFIX=tallyport/" + s->name + "\n");
            s->port = bench::OpenPty();
            s->home->LinkPort(s->port, 1);
            s->home->Enter();
            s->pid = bench::Spawn({o.tallyport, "--headless", "--slot", "1"},
                                  s->home->dir() + "/station.err");
            ready_ = ready_ && bench::WaitFor([&] { return bench::PortOpened(s->port); },
                                              std::chrono::seconds(20));
            stations_.push_back(std::move(s));
        }
        // Each station's first entry in the central tree: the whole way is up.
        ready_ = ready_ && bench::WaitFor(
                               [&] {
                                   for (const auto& s : stations_) {
                                       if (!fs::exists(central_ + "/" + s->name)) return false;
                                   }
                                   return true;
                               },
                               std::chrono::seconds(30));
    }
    ~Site() {
        for (auto& s : stations_) {
            bench::Stop(s->pid);
            s->port.Close();
        }
        bench::Stop(collector_);
    }
    bool ready() const { return broker_.ok() && ready_; }

    struct Result {
        long sent = 0, arrived = 0;
        double lastArrival = 0;  // seconds after the first line
        double median = 0, p99 = 0;
        double stationsCpu = 0, brokerCpu = 0, collectorCpu = 0;  // seconds
        int whole = 0;  // stations whose file reached the central tree whole, once
    };

    Result Measure() {
        Result r;
        std::vector<long> cpu0;
        for (auto& s : stations_) cpu0.push_back(bench::CpuTicks(s->pid));
        const long broker0 = bench::CpuTicks(broker_.pid());
        const long collector0 = bench::CpuTicks(collector_);
        const auto t0 = Clock::now();
        std::atomic<bool> writing{true};
        std::thread watcher([&] { Watch(t0, writing); });
        std::vector<std::thread> writers;
        for (auto& s : stations_) {
            writers.emplace_back([&, st = s.get()] { Write(*st, t0); });
        }
        for (auto& w : writers) w.join();
        for (auto& s : stations_) r.sent += s->sent.back().first;
        writing = false;
        watcher.join();

        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        for (std::size_t k = 0; k < stations_.size(); ++k) {
            r.stationsCpu +=
                static_cast<double>(bench::CpuTicks(stations_[k]->pid) - cpu0[k]) / tick;
        }
        r.brokerCpu = static_cast<double>(bench::CpuTicks(broker_.pid()) - broker0) / tick;
        r.collectorCpu = static_cast<double>(bench::CpuTicks(collector_) - collector0) / tick;

        std::vector<double> delays;
        for (auto& s : stations_) {
            const long sent = s->sent.back().first;
            const long arrived = s->arrived.empty() ? 0 : s->arrived.back().first;
            r.arrived += std::min(arrived, sent);
            if (!s->arrived.empty())
                r.lastArrival = std::max(r.lastArrival, s->arrived.back().second);
            const std::vector<double> out = TimesOf(s->sent, sent);
            const std::vector<double> in = TimesOf(s->arrived, sent);
            for (std::size_t i = 0; i < in.size(); ++i) delays.push_back(in[i] - out[i]);
            const std::string own = ReadAll(RecordFile(s->home->dir() + "/Velmora"));
            if (arrived == sent && static_cast<long>(own.size()) == 3 * sent &&
                ReadAll(s->centralFile) == own) {
                ++r.whole;
            }
        }
        r.median = Percentile(delays, 0.5);
        r.p99 = Percentile(delays, 0.99);
        return r;
    }

private:
    // Lines at the line's rate until the time is up, as nine_stations sends
    // them; notes how many were sent by when.
    void Write(Station& s, Clock::time_point t0) const {
        long sent = 0;
        auto next = t0;
        for (;;) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            if (elapsed >= o_.seconds) break;
            bench::WriteAll(s.port.master,
                            bench::LinesDue(sent, static_cast<long>(elapsed * o_.linesPerSecond)));
            s.sent.emplace_back(sent, std::chrono::duration<double>(Clock::now() - t0).count());
            next += std::chrono::milliseconds(o_.chunkMs);
            std::this_thread::sleep_until(next);
        }
        if (s.sent.empty()) s.sent.emplace_back(0, 0.0);
    }

    // Looks at the central tree about every millisecond until every line
    // sent is there, or nothing more arrives for 20 s after the sending.
    void Watch(Clock::time_point t0, const std::atomic<bool>& writing) {
        auto lastGrowth = Clock::now();
        for (;;) {
            bool all = !writing;
            bool grew = false;
            const double now = std::chrono::duration<double>(Clock::now() - t0).count();
            for (auto& s : stations_) {
                if (s->centralFile.empty()) s->centralFile = RecordFile(central_ + "/" + s->name);
                const long count = FileSize(s->centralFile) / 3;
                if (s->arrived.empty() || count > s->arrived.back().first) {
                    s->arrived.emplace_back(count, now);
                    grew = true;
                }
                if (writing || s->sent.empty() || count < s->sent.back().first) all = false;
            }
            if (all) return;
            if (grew) lastGrowth = Clock::now();
            if (!writing && Clock::now() - lastGrowth > std::chrono::seconds(20)) return;
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    }

    const Options& o_;
    bench::Home work_;
    Broker broker_;
    std::string central_;
    pid_t collector_ = -1;
    std::vector<std::unique_ptr<Station>> stations_;
    bool ready_ = true;
};

struct Floor {
    bool ok = false;
    double seconds = 0, brokerCpu = 0, clientsCpu = 0;
};

double OwnCpu() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// How many events of `kind` a client has had since it was last asked.
long Took(tallyport::platform::MqttClient& c, tallyport::platform::MqttEvent::Kind kind) {
    long n = 0;
    for (const auto& e : c.TakeEvents()) n += e.kind == kind ? 1 : 0;
    return n;
}

Floor MeasureFloor(long messages) {
    using tallyport::platform::MqttClient;
    using Kind = tallyport::platform::MqttEvent::Kind;
    Floor f;
    bench::Home work("broker-floor");
    Broker broker(work.dir());
    if (!broker.ok() || messages <= 0) return f;
    tallyport::platform::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = std::stoi(broker.Url().substr(broker.Url().rfind(':') + 1));
    MqttClient pub(o), sub(o);
    sub.Subscribe("floor/#");
    if (!pub.Start().ok() || !sub.Start().ok()) return f;
    // The subscription is in place once a probe comes through.
    const bool through = bench::WaitFor(
        [&] {
            pub.Publish("floor/probe", "0", false);
            return Took(sub, Kind::kMessage) > 0;
        },
        std::chrono::seconds(10));
    if (!through) return f;
    bench::WaitFor([&] { return Took(sub, Kind::kMessage) == 0; }, std::chrono::seconds(2));
    Took(pub, Kind::kAcked);
    const long broker0 = bench::CpuTicks(broker.pid());
    const double own0 = OwnCpu();
    const auto t0 = Clock::now();
    constexpr long kAhead = 10000;
    long sent = 0, acked = 0, received = 0;
    while (received < messages) {
        while (sent < messages && sent - acked < kAhead) {
            pub.Publish("floor/x", "1.0", false);
            ++sent;
        }
        pollfd waits[2] = {{pub.Descriptor(), POLLIN, 0}, {sub.Descriptor(), POLLIN, 0}};
        if (poll(waits, 2, 1000) == 0 && Clock::now() - t0 > std::chrono::seconds(120)) return f;
        acked += Took(pub, Kind::kAcked);
        received += Took(sub, Kind::kMessage);
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.brokerCpu = static_cast<double>(bench::CpuTicks(broker.pid()) - broker0) /
                  static_cast<double>(sysconf(_SC_CLK_TCK));
    f.clientsCpu = OwnCpu() - own0;
    f.ok = true;
    return f;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        if (bench::TakePacing(argc, argv, i, 99, o)) continue;
        if (!o.tallyport.empty()) return false;
        o.tallyport = argv[i];
    }
    return !o.tallyport.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: broker_bench [-s seconds] [-n stations] [-r lines] [-c chunk-ms] "
                     "TALLYPORT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("%d stations, 3-byte lines at %.0f a second each, chunks every %d ms, %d s\n",
                o.stations, o.linesPerSecond, o.chunkMs, o.seconds);
    Site site(o);
    if (!site.ready()) {
        std::printf("the site did not come up (mosquitto, the stations or the collector)\n");
        return 1;
    }
    const Site::Result r = site.Measure();
    const double wall = std::max(r.lastArrival, static_cast<double>(o.seconds));
    std::printf("lines sent            %ld\n", r.sent);
    std::printf(
        "records arrived       %ld (%.0f a second end to end; the last %.2f s after the "
        "first line)\n",
        r.arrived, static_cast<double>(r.arrived) / wall, r.lastArrival);
    std::printf("delay, sent to tree   median %.1f ms, 99th percentile %.1f ms\n", 1e3 * r.median,
                1e3 * r.p99);
    std::printf(
        "CPU, share of a core  stations %.1f %% (%.1f %% each), broker %.1f %%, "
        "collector %.1f %%\n",
        100 * r.stationsCpu / wall, 100 * r.stationsCpu / wall / o.stations,
        100 * r.brokerCpu / wall, 100 * r.collectorCpu / wall);
    std::printf("whole and once        %d of %d stations' files\n", r.whole, o.stations);
    const double records = static_cast<double>(std::max(r.arrived, 1L));
    std::printf("CPU a record          stations %.2f us, collector %.2f us, broker %.2f us\n",
                1e6 * r.stationsCpu / records, 1e6 * r.collectorCpu / records,
                1e6 * r.brokerCpu / records);
    const Floor f = MeasureFloor(r.arrived);
    if (f.ok) {
        std::printf(
            "floor, a message each %ld QoS 1 messages in %.2f s (%.0f a second); broker %.1f %% "
            "of a core, %.2f us a message; clients %.2f us a message\n",
            r.arrived, f.seconds, records / f.seconds, 100 * f.brokerCpu / f.seconds,
            1e6 * f.brokerCpu / records, 1e6 * f.clientsCpu / records);
    } else {
        std::printf(
            "floor, a message each: not measured (the broker or its clients did not come up)\n");
    }
    return r.whole == o.stations ? 0 : 1;
}
