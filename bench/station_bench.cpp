// A running tallyport, offscreen, fed through a pseudo-terminal: what the
// station costs idle and how fast it logs.
//
//   station_bench <tallyport>... idle           wake-ups and CPU of an idle station over 10 s
//   station_bench <tallyport>... unplugged      the same with its adapter pulled out; then how
//                                               soon a record is filed once it is back
//   station_bench <tallyport>... burst [N] [M]  N lines (default 200 000) as fast as the pty
//                                               takes them, for model index M: 2 (TRL-260, day
//                                               file), 9 (VK-6840, day file) or 5 (TRL-260-44,
//                                               series of ten); all three without M. Records/s
//                                               and CPU time per record; every record checked
//   station_bench <tallyport>... paced [S]      3-byte lines paced at 115200 baud 8N2 for S
//                                               seconds (default 30): sent, filed, backlog
//   station_bench <tallyport>... memory [N]     resident memory after N records (default 10^6)
//   station_bench <tallyport>... race [N]       an N-line model-2 burst through picocom, then
//                                               through each station with and without its
//                                               window: lines/s against picocom's
//   station_bench <tallyport>... compare        the window station and the station without a
//                                               window, one after the other: idle 10 s, a
//                                               200 000-line model-3 burst and the memory
//                                               after it, 3-byte lines paced for 10 s
//
// Given several programs (an older build and a newer one, say), each test
// runs on each of them in turn, under the same load. With --headless among
// them, the stations run without a window (stdout to /dev/null, as their
// service runs them). A program named picocom is the yardstick for bursts:
// it logs the port's bytes as they come (--logfile), with no work per line,
// and its log must be the burst's bytes exactly.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "bench/station_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How the station runs: in its window, offscreen, or without one.
enum class Kind { kWindow, kHeadless };
Kind g_kind = Kind::kWindow;

const char* Label(Kind kind) {
    return kind == Kind::kWindow ? "window" : "headless";
}

bool IsPicocom(const char* binary) {
    return fs::path(binary).filename() == "picocom";
}

struct Station {
    bench::Home home{"stationbench"};
    bench::Pty port = bench::OpenPty();
    pid_t pid = -1;
    int peerInput = -1;  // picocom ends at the end of its input: it gets a pipe left open

    Station(const char* binary, int model, Kind kind = g_kind) {
        home.LinkPort(port, 1);
        home.WriteSettings("[MODEL No]\nDISP1=" + std::to_string(model) + "\n");
        int input[2] = {-1, -1};
        if (IsPicocom(binary) && pipe(input) != 0) std::exit(1);
        pid = fork();
        if (pid == 0) {
            home.Enter();
            if (IsPicocom(binary)) {
                fs::create_directories(home.dir() + "/Velmora");
                const std::string log = home.dir() + "/Velmora/picocom.log";
                dup2(input[0], 0);
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                // picocom's end signals its process group: not ours.
                setpgid(0, 0);
                execl(binary, binary, "-q", "-b", "115200", "-g", log.c_str(), port.device.c_str(),
                      static_cast<char*>(nullptr));
            } else if (kind == Kind::kWindow) {
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
                execl(binary, binary, static_cast<char*>(nullptr));
            } else {
                for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                    unsetenv(name);
                }
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execl(binary, binary, "--headless", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        if (input[0] >= 0) {
            close(input[0]);
            peerInput = input[1];
        }
        // Ready once the port is open.
        for (int i = 0; i < 500 && !bench::PortOpened(port); ++i) usleep(10000);
        usleep(300000);
    }
    ~Station() {
        bench::Stop(pid);
        if (peerInput >= 0) close(peerInput);
        port.Close();
    }

    void Send(const std::string& bytes) const { bench::WriteAll(port.master, bytes); }
    std::string Status(const char* key) const { return bench::StatusField(pid, key); }
    // CPU time of every thread of the station, in nanoseconds.
    long long CpuNanos() const {
        long long total = 0;
        std::error_code ec;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& e : fs::directory_iterator(tasks, ec)) {
            std::ifstream in(e.path() / "schedstat");
            long long onCpu = 0;
            if (in >> onCpu) total += onCpu;
        }
        return total;
    }
    // Lines in every record file below the data root.
    long FiledLines() const {
        long lines = 0;
        std::error_code ec;
        if (!fs::exists(home.dir() + "/Velmora")) return 0;
        for (const auto& e : fs::recursive_directory_iterator(home.dir() + "/Velmora", ec)) {
            if (!e.is_regular_file() || home.InJournal(e.path())) continue;
            std::ifstream in(e.path(), std::ios::binary);
            lines += std::count(std::istreambuf_iterator<char>(in), {}, '\n');
        }
        return lines;
    }
};

// CPU time and wake-ups of a station over a stretch of its life.
class Usage {
public:
    explicit Usage(const Station& s)
        : s_(s), cpu0_(s.CpuNanos()), wakeUps0_(bench::WakeUps(s.pid)), t0_(Clock::now()) {}
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
    double CpuSeconds() const { return static_cast<double>(s_.CpuNanos() - cpu0_) / 1e9; }
    double WakeUpsPerSecond() const {
        return static_cast<double>(bench::WakeUps(s_.pid) - wakeUps0_) / Seconds();
    }

private:
    const Station& s_;
    long long cpu0_;
    long wakeUps0_;
    Clock::time_point t0_;
};

// Wake-ups and CPU of the station over the next 10 s.
void ReportQuietCost(const std::string& what, const Station& s) {
    const Usage usage(s);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("%s: %.1f wake-ups/s, %.2f %% CPU over 10 s\n", what.c_str(),
                usage.WakeUpsPerSecond(), 100.0 * usage.CpuSeconds() / usage.Seconds());
    std::fflush(stdout);
}

void Idle(const char* binary, Kind kind = g_kind) {
    Station s(binary, 2, kind);
    ReportQuietCost(std::string(Label(kind)) + " idle", s);
}

// The adapter pulled out: what the station costs while it waits, and how
// soon it logs again once a new device appears under the same link.
void Unplugged(const char* binary) {
    Station s(binary, 2);
    const std::string link = s.home.PortLink(1);
    s.port.Close();
    fs::remove(link);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ReportQuietCost("unplugged", s);

    s.port = bench::OpenPty();
    const auto t0 = Clock::now();
    s.home.LinkPort(s.port, 1);
    while (s.FiledLines() < 1 && Clock::now() - t0 < std::chrono::seconds(10)) {
        s.Send("1.5,0.1,OK\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("plugged back in: first record filed after %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

std::string BurstLine(long i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%ld.345,0.012,OK\r\n", i);
    return buf;
}

// Every record file below the data root, in the order of their names, which
// for one run is the order they were written in.
std::string FiledRecords(const Station& s) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(s.home.dir() + "/Velmora", ec)) {
        if (e.is_regular_file() && !s.home.InJournal(e.path())) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// One kind of burst: the model index, the i-th line sent (with its CR LF) and
// the record it must give, with "@" standing for a timestamp prefix.
struct BurstKind {
    int model;
    const char* what;
    std::string (*line)(long i);
    std::string (*record)(long i);
};

std::string SeriesLine(long i) {
    // Every tenth line carries the "A" at position 12 that starts a series.
    char buf[48];
    std::snprintf(buf, sizeof buf,
                  i % 10 == 0 ? "%05ld+12.34KA1-0.012OK0\r\n" : "%05ld+12.34K 1-0.012OK0\r\n",
                  i % 100000);
    return buf;
}

const BurstKind kBursts[] = {
    {2, "model index 2 (TRL-260), day file", BurstLine, [](long i) { return "@" + BurstLine(i); }},
    {9, "model index 9 (VK-6840), day file", BurstLine, BurstLine},
    {5, "model index 5 (TRL-260-44), series of 10", SeriesLine,
     [](long i) {
         if (i % 10 != 0) return SeriesLine(i);
         char buf[48];
         std::snprintf(buf, sizeof buf, "@%05ld,+12.34,KA,1,-0.012,OK,0\r\n", i % 100000);
         return std::string(buf);
     }},
};

bool IsTimestamp(const char* p) {
    static const char kShape[] = "99/99/99 99:99;99,";
    for (int i = 0; i < 18; ++i) {
        const bool ok = kShape[i] == '9' ? (p[i] >= '0' && p[i] <= '9') : p[i] == kShape[i];
        if (!ok) return false;
    }
    return true;
}

// Records that differ from what their lines must give, and records missing.
long WrongRecords(const std::string& filed, const BurstKind& kind, long total) {
    long wrong = 0, i = 0;
    std::size_t at = 0;
    for (; i < total && at < filed.size(); ++i) {
        const std::string want = kind.record(i);
        std::size_t got = 0;
        bool same = true;
        for (char c : want) {
            if (c == '@') {
                same =
                    same && at + got + 18 <= filed.size() && IsTimestamp(filed.data() + at + got);
                got += 18;
            } else {
                same = same && at + got < filed.size() && filed[at + got] == c;
                ++got;
            }
        }
        if (!same) ++wrong;
        const std::size_t lf = filed.find('\n', at);
        at = lf == std::string::npos ? filed.size() : lf + 1;
    }
    return wrong + (total - i);
}

// The bytes the records of a burst fill, a timestamp counted as 18.
long ExpectedBytes(const BurstKind& kind, long total) {
    long bytes = 0;
    for (long i = 0; i < total; ++i) {
        const std::string r = kind.record(i);
        bytes += static_cast<long>(r.size()) + 17 * std::count(r.begin(), r.end(), '@');
    }
    return bytes;
}

// Lines of a peer's log that differ from the lines sent, and lines missing.
long WrongLines(const std::string& logged, const std::string& sent) {
    long wrong = 0;
    std::size_t a = 0, b = 0;
    while (b < sent.size()) {
        const std::size_t endB = sent.find('\n', b) + 1;
        const std::size_t endA = a < logged.size() ? logged.find('\n', a) : std::string::npos;
        const std::size_t stop = endA == std::string::npos ? logged.size() : endA + 1;
        if (a >= logged.size() || logged.compare(a, stop - a, sent, b, endB - b) != 0) ++wrong;
        a = stop;
        b = endB;
    }
    return wrong;
}

// Records (for picocom, lines) a second.
double Burst(const char* binary, long total, const BurstKind& kind, Kind how = g_kind) {
    Station s(binary, kind.model, how);
    std::string all;
    for (long i = 0; i < total; ++i) all += kind.line(i);
    const bool peer = IsPicocom(binary);
    const long expected = peer ? static_cast<long>(all.size()) : ExpectedBytes(kind, total);
    const long long cpu0 = s.CpuNanos();
    const auto t0 = Clock::now();
    std::thread writer([&] { s.Send(all); });
    while (s.home.FiledBytes() < expected && Clock::now() - t0 < std::chrono::seconds(300)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpuMicros = static_cast<double>(s.CpuNanos() - cpu0) / 1e3;
    writer.join();
    const std::string filed = FiledRecords(s);
    const long records = std::count(filed.begin(), filed.end(), '\n');
    std::printf(
        "%s burst, %s: %ld lines, %ld records filed in %.2f s: %.0f records/s, %.2f us "
        "CPU/record, %ld wrong; then VmRSS%s, VmHWM%s\n  (%s)\n",
        peer ? "picocom" : Label(how), kind.what, total, records, secs,
        static_cast<double>(records) / secs, cpuMicros / static_cast<double>(std::max(records, 1L)),
        peer ? WrongLines(filed, all) : WrongRecords(filed, kind, total),
        s.Status("VmRSS:").c_str(), s.Status("VmHWM:").c_str(), binary);
    std::fflush(stdout);
    return static_cast<double>(records) / secs;
}

// The same model-2 burst through picocom, then through each station in its
// window and without one: each one's lines a second against picocom's.
void Race(const std::vector<const char*>& binaries, long total) {
    const double yardstick = Burst("/usr/bin/picocom", total, kBursts[0]);
    for (const char* binary : binaries) {
        for (const Kind kind : {Kind::kWindow, Kind::kHeadless}) {
            const double rate = Burst(binary, total, kBursts[0], kind);
            std::printf("  %s: %.2f of picocom's lines a second\n", Label(kind), rate / yardstick);
        }
    }
    std::fflush(stdout);
}

void Paced(const char* binary, int seconds, Kind kind = g_kind) {
    Station s(binary, 9, kind);  // VK-6840 at 115200, lines filed as received
    long sent = 0, backlog = 0;
    const Usage usage(s);
    const auto t0 = Clock::now();
    auto nextCheck = t0;
    for (;;) {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - t0).count();
        if (elapsed >= seconds) break;
        s.Send(bench::LinesDue(sent, static_cast<long>(elapsed * bench::kLinesPerSecond)));
        if (now >= nextCheck) {
            backlog = std::max(backlog, sent - s.home.FiledBytes() / 3);
            nextCheck = now + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double cpu = usage.CpuSeconds(), wakeUps = usage.WakeUpsPerSecond();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf(
        "%s paced 115200 8N2, 3-byte lines for %d s: %ld sent, %ld filed, largest backlog %ld "
        "lines; %.2f %% of one core, %.2f us CPU a line, %.0f wake-ups/s\n",
        Label(kind), seconds, sent, s.home.FiledBytes() / 3, backlog, 100.0 * cpu / seconds,
        1e6 * cpu / static_cast<double>(std::max(sent, 1L)), wakeUps);
    std::fflush(stdout);
}

void Memory(const char* binary, long total) {
    Station s(binary, 2);
    std::thread writer([&] {
        std::string chunk;
        for (long i = 0; i < total; ++i) {
            chunk += BurstLine(i);
            if (chunk.size() > (1 << 16)) {
                s.Send(chunk);
                chunk.clear();
            }
        }
        s.Send(chunk);
    });
    const auto t0 = Clock::now();
    while (s.FiledLines() < total && Clock::now() - t0 < std::chrono::seconds(900)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    writer.join();
    std::printf("memory: %ld records filed, VmRSS%s, VmHWM%s\n", s.FiledLines(),
                s.Status("VmRSS:").c_str(), s.Status("VmHWM:").c_str());
}

// Both kinds of station under the same loads, one after the other.
void Compare(const char* binary) {
    for (const Kind kind : {Kind::kWindow, Kind::kHeadless}) {
        Idle(binary, kind);
        Burst(binary, 200000, kBursts[0], kind);
        Paced(binary, 10, kind);
    }
}

bool IsMode(const std::string& word) {
    return word == "idle" || word == "unplugged" || word == "burst" || word == "paced" ||
           word == "memory" || word == "compare" || word == "race";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const auto flag = std::find_if(args.begin(), args.end(),
                                   [](const char* a) { return std::string(a) == "--headless"; });
    if (flag != args.end()) {
        g_kind = Kind::kHeadless;
        args.erase(flag);
        argc = static_cast<int>(args.size());
        argv = args.data();
    }
    int modeAt = 1;
    while (modeAt < argc && !IsMode(argv[modeAt])) ++modeAt;
    if (modeAt == 1 || modeAt == argc) {
        std::fprintf(stderr,
                     "usage: station_bench <tallyport>... [--headless] "
                     "idle|unplugged|burst|paced|memory|compare|race [n] [model]\n");
        return 2;
    }
    const std::string what = argv[modeAt];
    const long n = modeAt + 1 < argc ? std::atol(argv[modeAt + 1]) : 0;
    const int model = modeAt + 2 < argc ? std::atoi(argv[modeAt + 2]) : -1;
    for (const BurstKind& kind : kBursts) {
        if (what != "burst" || (model >= 0 && model != kind.model)) continue;
        for (int b = 1; b < modeAt; ++b) Burst(argv[b], n ? n : 200000, kind);
    }
    if (what == "race") Race({argv + 1, argv + modeAt}, n ? n : 200000);
    for (int b = 1; b < modeAt; ++b) {
        if (what == "idle") Idle(argv[b]);
        if (what == "unplugged") Unplugged(argv[b]);
        if (what == "paced") Paced(argv[b], n ? static_cast<int>(n) : 30);
        if (what == "memory") Memory(argv[b], n ? n : 1000000);
        if (what == "compare") Compare(argv[b]);
    }
    return 0;
}
