// The receive pump on a pseudo-terminal, driven the way the window drives
// it: timer 1 every 1 ms, timer 2 every 10 ms, from a timerfd.
//
//   screened   lines filed per second while a writer sends as fast as it can
//   capture    bytes per second written in capture state 4
//   idle       CPU share of a station with nothing arriving, over 10 s
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/station.h"
#include "journal/journal.h"
#include "serial/serial.h"
#include "tests/support/quiet_host.h"

namespace {

using namespace tallyport;
using Clock_ = std::chrono::steady_clock;

// User plus system time of the whole process, so the writer threads and the timer reads count
// along with the station's work.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A station run inside this process, on the slave side of a pseudo-terminal whose master the
// benchmark writes to. Nothing is received by itself: the station advances only when Wait() is
// called, on the calling thread.
struct Rig {
    std::string dir;
    int master = -1;
    int slave = -1;
    testing::QuietHost host;
    testing::StillClock clock;
    // Declared after the host and clock, and before the station, because members are destroyed in
    // reverse: the station goes first, then the journal it was given.
    std::unique_ptr<Journal> journal;
    std::unique_ptr<Station> station;
    int timer = -1;
    // Wake-ups handled, not milliseconds passed; the two differ once a tick overruns.
    long ticks = 0;

    explicit Rig(int model) {
        char tmpl[] = "/tmp/tallyport-pumpbench-XXXXXX";
        dir = mkdtemp(tmpl);
        char name[256];
        openpty(&master, &slave, name, nullptr, nullptr);
        // The link and XDG_CONFIG_HOME must be in place before OpenPort(), which has to find this
        // pseudo-terminal as port 1.
        std::filesystem::create_directories(dir + "/config/tallyport/ports");
        std::filesystem::create_symlink(name, dir + "/config/tallyport/ports/COM1");
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        journal = std::make_unique<Journal>(host, clock, dir + "/Velmora", dir);
        station = std::make_unique<Station>(host, clock, StationPaths{dir + "/Velmora", dir, dir},
                                            *journal);
        station->SetModel(model);
        station->SetPort(1);
        station->AddOutlet(host);
        if (station->OpenPort() != ComResult::kOk) std::exit(1);
        timer = timerfd_create(CLOCK_MONOTONIC, 0);
        // 1 000 000 ns is 1 ms, for the period and for the first expiry; a first expiry of zero
        // would leave the timer disarmed.
        itimerspec period{{0, 1000000}, {0, 1000000}};
        timerfd_settime(timer, 0, &period, nullptr);
    }
    ~Rig() {
        // The port is closed while both ends of the pseudo-terminal still exist, and the directory
        // goes last.
        station->Close(false);
        close(master);
        close(slave);
        close(timer);
        std::filesystem::remove_all(dir);
    }

    // One timer wake-up: one timer-1 tick, and a timer-2 tick every 10 ms.
    void Wait() {
        // The read blocks until the timer expires and returns all expirations since the last read.
        // The count is dropped, so after a 5 ms stall one tick runs, not five.
        std::uint64_t expirations = 0;
        if (read(timer, &expirations, sizeof expirations) != sizeof expirations) return;
        station->ReceiveTick();
        station->EndWakeUp();
        if (++ticks % 10 == 0) station->IdleTick();
    }
};

void Screened() {
    Rig rig(2);
    const long lines = 5000;
    std::atomic<bool> done{false};
    // Writing needs its own thread: 5000 lines of 17 bytes are 85 000 bytes, more than the
    // pseudo-terminal buffers, so write() blocks until Wait() on the main thread drains it.
    std::thread writer([&] {
        const std::string line = "12.345,0.012,OK\r\n";
        for (long i = 0; i < lines; ++i) {
            if (write(rig.master, line.data(), line.size()) < 0) break;
        }
        done = true;
    });
    const auto start = Clock_::now();
    while (rig.host.shown < lines) rig.Wait();
    const double secs = std::chrono::duration<double>(Clock_::now() - start).count();
    writer.join();
    std::printf("screened: %ld lines filed in %.2f s: %.0f lines/s (%ld timer-1 ticks)\n", lines,
                secs, lines / secs, rig.ticks);
}

void Capture() {
    Rig rig(9);
    const std::string start = "wdata\r\n1\r\n";
    // Few enough bytes to be buffered before the pump first runs, so no thread is needed here.
    write(rig.master, start.data(), start.size());
    while (rig.station->Capture() != CaptureState::kRunningQuiet) rig.Wait();
    const long total = 8L << 20;
    std::thread writer([&] {
        std::string chunk;
        while (chunk.size() < 4096) chunk += "0001+012.34567.89OK12.34mm 1.23\r\n";
        // Whole chunks only: 125 lines of 33 bytes make 4125, and 2034 chunks send 8 390 250
        // bytes, just past the 8 388 608 waited for.
        for (long sent = 0; sent < total; sent += static_cast<long>(chunk.size())) {
            if (write(rig.master, chunk.data(), chunk.size()) < 0) break;
        }
    });
    const std::string path = rig.station->CurrentFile();
    const auto t0 = Clock_::now();
    // With an error code, file_size() returns -1 on failure instead of throwing; cast to long it
    // is below the total, so the loop keeps pumping until the file is there.
    std::error_code ec;
    while (static_cast<long>(std::filesystem::file_size(path, ec)) < total) rig.Wait();
    const double secs = std::chrono::duration<double>(Clock_::now() - t0).count();
    writer.join();
    std::printf("capture state 4: %.1f MiB in %.2f s: %.2f MB/s\n", total / 1048576.0, secs,
                total / secs / 1e6);
}

// The share includes the benchmark's own timer reads: 0.05 s of CPU over 10 s prints as 0.50 %.
void Idle() {
    Rig rig(2);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock_::now();
    while (Clock_::now() - t0 < std::chrono::seconds(10)) rig.Wait();
    const double wall = std::chrono::duration<double>(Clock_::now() - t0).count();
    std::printf("idle: %.2f %% CPU over %.0f s, %ld timer-1 ticks\n",
                100.0 * (CpuSeconds() - cpu0) / wall, wall, rig.ticks);
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument all three run in turn, each on a fresh Rig; a word that matches none
    // runs nothing.
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "screened") Screened();
    if (only.empty() || only == "capture") Capture();
    if (only.empty() || only == "idle") Idle();
}
