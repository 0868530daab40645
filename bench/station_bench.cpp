// A running tallyport, offscreen, fed through a pseudo-terminal: what the
// station costs idle and how fast it logs. With --headless before the test,
// the station runs without its window (stdout to /dev/null, as its service
// runs it).
//
//   station_bench <tallyport> compare         the window station (offscreen) and the station
//                                             without a window (--headless, stdout to
//                                             /dev/null) one after the other: idle 10 s,
//                                             a 200 000-line burst and the memory after it,
//                                             3-byte lines paced at 115200 baud for 10 s
//   station_bench <tallyport> idle            wake-ups and CPU of an idle station over 10 s
//   station_bench <tallyport> unplugged       the same with its adapter pulled out; then how
//                                             soon a record is filed once it is back
//   station_bench <tallyport> burst [N]       N model-3 lines (default 200 000) as fast as the
//                                             pty takes them; every record checked
//   station_bench <tallyport> paced [S]       3-byte lines paced at 115200 baud 8N2 for S seconds
//                                             (default 30): sent, filed, largest backlog, CPU
//   station_bench <tallyport> memory [N]      resident memory after N records (default 1 000 000)
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How the station runs: in its window, offscreen, or without one.
enum class Kind { kWindow, kHeadless };

const char* Label(Kind kind) {
    return kind == Kind::kWindow ? "window" : "headless";
}

struct Station {
    std::string dir;
    int master = -1;
    int slave = -1;
    pid_t pid = -1;

    Station(const char* binary, int model, Kind kind = Kind::kWindow) {
        char tmpl[] = "/tmp/tallyport-stationbench-XXXXXX";
        dir = mkdtemp(tmpl);
        char name[256];
        openpty(&master, &slave, name, nullptr, nullptr);
        fs::create_directories(dir + "/config/tallyport/ports");
        fs::create_directories(dir + "/run");
        fs::permissions(dir + "/run", fs::perms::owner_all);
        fs::create_symlink(name, dir + "/config/tallyport/ports/COM1");
        std::ofstream(dir + "/config/tallyport/KORVAL.ini")
            << "[MODEL No]\nDISP1=" << model << "\n";
        pid = fork();
        if (pid == 0) {
            setenv("HOME", dir.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
            if (kind == Kind::kWindow) {
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
                execl(binary, binary, static_cast<char*>(nullptr));
            } else {
                // As its service runs it: no display, records to nobody.
                for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                    unsetenv(name);
                }
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execl(binary, binary, "--headless", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        // Ready once the port is open: its settings are raw then.
        for (int i = 0; i < 500; ++i) {
            termios tio{};
            tcgetattr(slave, &tio);
            if ((tio.c_lflag & ICANON) == 0) break;
            usleep(10000);
        }
        usleep(300000);
    }
    ~Station() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(master);
        close(slave);
        fs::remove_all(dir);
    }

    void Send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }
    std::string Status(const char* key) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
        }
        return {};
    }
    long CpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    // Lines in every record file below the data root.
    long FiledLines() const {
        long lines = 0;
        std::error_code ec;
        if (!fs::exists(dir + "/Velmora")) return 0;
        for (const auto& e : fs::recursive_directory_iterator(dir + "/Velmora", ec)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            lines += std::count(std::istreambuf_iterator<char>(in), {}, '\n');
        }
        return lines;
    }
    std::string OneFile() const {
        for (const auto& e : fs::recursive_directory_iterator(dir + "/Velmora")) {
            if (e.is_regular_file()) return e.path();
        }
        return {};
    }
};

// CPU time and wake-ups of a station over a stretch of its life.
class Usage {
public:
    explicit Usage(const Station& s)
        : s_(s), cpu0_(s.CpuTicks()), wakeUps0_(WakeUps()), t0_(Clock::now()) {}
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
    double CpuSeconds() const {
        return static_cast<double>(s_.CpuTicks() - cpu0_) / sysconf(_SC_CLK_TCK);
    }
    double WakeUpsPerSecond() const { return (WakeUps() - wakeUps0_) / Seconds(); }

private:
    long WakeUps() const { return std::stol(s_.Status("voluntary_ctxt_switches:")); }

    const Station& s_;
    long cpu0_;
    long wakeUps0_;
    Clock::time_point t0_;
};

// Wake-ups and CPU of the station over the next 10 s.
void ReportQuietCost(const std::string& what, const Station& s) {
    const Usage usage(s);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("%s: %.1f wake-ups/s, %.2f %% CPU over 10 s\n", what.c_str(),
                usage.WakeUpsPerSecond(), 100.0 * usage.CpuSeconds() / usage.Seconds());
}

void Idle(const char* binary, Kind kind = Kind::kWindow) {
    Station s(binary, 2, kind);
    ReportQuietCost(std::string(Label(kind)) + " idle", s);
}

// The adapter pulled out: what the station costs while it waits, and how
// soon it logs again once a new device appears under the same link.
void Unplugged(const char* binary) {
    Station s(binary, 2);
    const std::string link = s.dir + "/config/tallyport/ports/COM1";
    close(s.master);
    close(s.slave);
    fs::remove(link);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ReportQuietCost("unplugged", s);

    char name[256];
    openpty(&s.master, &s.slave, name, nullptr, nullptr);
    const auto t0 = Clock::now();
    fs::create_symlink(name, link);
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

void Burst(const char* binary, long total, Kind kind = Kind::kWindow) {
    Station s(binary, 2, kind);
    std::string all;
    for (long i = 0; i < total; ++i) all += BurstLine(i);
    const Usage usage(s);
    const auto t0 = Clock::now();
    std::thread writer([&] { s.Send(all); });
    while (s.FiledLines() < total && Clock::now() - t0 < std::chrono::seconds(300)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = usage.CpuSeconds();
    writer.join();
    // Every record: the timestamp prefix and the line, in order.
    std::ifstream in(s.OneFile(), std::ios::binary);
    const std::regex prefix(R"(\d\d/\d\d/\d\d \d\d:\d\d;\d\d,)");
    std::string line;
    long i = 0, bad = 0;
    while (std::getline(in, line)) {
        const std::string want = BurstLine(i++);
        if (line.size() < 18 || !std::regex_match(line.substr(0, 18), prefix) ||
            line.substr(18) + "\n" != want) {
            ++bad;
        }
    }
    std::printf(
        "%s burst: %ld lines, %ld records filed in %.2f s: %.0f records/s, %.1f us CPU a "
        "record, %ld wrong; then VmRSS%s, VmHWM%s\n",
        Label(kind), total, i, secs, i / secs, 1e6 * cpu / std::max(i, 1L), bad + (total - i),
        s.Status("VmRSS:").c_str(), s.Status("VmHWM:").c_str());
}

// Bytes in every record file below the data root.
long FiledBytes(const Station& s) {
    long bytes = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(s.dir + "/Velmora", ec)) {
        if (e.is_regular_file()) bytes += static_cast<long>(e.file_size());
    }
    return bytes;
}

void Paced(const char* binary, int seconds, Kind kind = Kind::kWindow) {
    Station s(binary, 9, kind);  // VK-6840 at 115200, lines filed as received
    // 8 data bits, 2 stop bits and a start bit: 11 bits a byte; 3 bytes a line.
    const double linesPerSecond = 115200.0 / 11 / 3;
    long sent = 0, backlog = 0;
    const Usage usage(s);
    const auto t0 = Clock::now();
    auto nextCheck = t0;
    for (;;) {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - t0).count();
        if (elapsed >= seconds) break;
        std::string chunk;
        for (const long due = static_cast<long>(elapsed * linesPerSecond); sent < due; ++sent) {
            chunk += static_cast<char>('0' + sent % 10);
            chunk += "\r\n";
        }
        s.Send(chunk);
        if (now >= nextCheck) {
            backlog = std::max(backlog, sent - FiledBytes(s) / 3);
            nextCheck = now + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double cpu = usage.CpuSeconds(), wakeUps = usage.WakeUpsPerSecond();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf(
        "%s paced 115200 8N2, 3-byte lines for %d s: %ld sent, %ld filed, largest backlog %ld "
        "lines; %.2f %% of one core, %.1f us CPU a line, %.0f wake-ups/s\n",
        Label(kind), seconds, sent, FiledBytes(s) / 3, backlog, 100.0 * cpu / seconds,
        1e6 * cpu / std::max(sent, 1L), wakeUps);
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
        Burst(binary, 200000, kind);
        Paced(binary, 10, kind);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool headless = argc > 2 && std::string(argv[2]) == "--headless";
    const Kind kind = headless ? Kind::kHeadless : Kind::kWindow;
    if (headless) {
        argv[2] = argv[1];
        ++argv;
        --argc;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: station_bench <tallyport> [--headless] "
                     "compare|idle|unplugged|burst|paced|memory [n]\n");
        return 2;
    }
    const std::string what = argv[2];
    const long n = argc > 3 ? std::atol(argv[3]) : 0;
    if (what == "compare") Compare(argv[1]);
    if (what == "idle") Idle(argv[1], kind);
    if (what == "unplugged") Unplugged(argv[1]);
    if (what == "burst") Burst(argv[1], n ? n : 200000, kind);
    if (what == "paced") Paced(argv[1], n ? static_cast<int>(n) : 30, kind);
    if (what == "memory") Memory(argv[1], n ? n : 1000000);
    return 0;
}
