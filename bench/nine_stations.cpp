// Nine stations side by side at the line's limit: what they cost together.
//
//   nine_stations [-s SECONDS] [-n STATIONS] [-r LINES] [-c CHUNK_MS] [-d DISPLAYS]
//   LABEL=COMMAND...
//
// Each COMMAND (a tallyport binary and its arguments, split at spaces) runs as
// STATIONS copies (default 9) sharing one temporary home: slots 0 to 8, ports
// COM1 to COM9 linked to their own pseudo-terminals, model 10 (115200 baud
// 8N2, every line filed as received). Each port has its own writer thread
// sending 3-byte lines ("7\r\n") at the line's limit, 115200 / 11 / 3 = 3 490
// a second (or LINES a second), in chunks every CHUNK_MS milliseconds (default 1, about what a
// UART with a 14-byte receive trigger hands the kernel), for SECONDS (default
// 10). Reported per COMMAND and display: lines sent and filed, the CPU time
// of all the stations (user plus system, from /proc) as a share of one core
// and per line, and their wake-ups a second each.
//
// DISPLAYS, comma-separated (default "offscreen"):
//   offscreen   the windows drawn offscreen, as in the tests
//   shown       under Xvfb with openbox, windows on screen
//   minimised   under Xvfb with openbox, windows minimised through the
//               window manager before the lines start
// Under Xvfb the X server's own CPU time is reported beside the stations'.
// A COMMAND that opens no window (a headless station) runs the same way;
// there is simply nothing to minimise.
//
// CPU time is what the stations used, whatever else the machine is doing;
// wall-clock pacing is not, so run it on a quiet machine for the lines to
// arrive as evenly as a real line delivers them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "bench/station_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options : bench::Pacing {
    Options() { stations = 9; }
    std::vector<std::string> displays{"offscreen"};
    std::vector<std::pair<std::string, std::vector<std::string>>> commands;
};

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Xvfb and openbox for the displays on a real X server.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        xvfb_ = fork();
        if (xvfb_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes its display number and a line end once it listens.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        wm_ = bench::Spawn({"openbox"});
        if (!bench::WaitFor([] { return std::system("wmctrl -m >/dev/null 2>&1") == 0; },
                            std::chrono::seconds(30))) {
            display_.clear();
        }
    }
    ~XServer() {
        bench::Stop(wm_);
        bench::Stop(xvfb_);
    }
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    pid_t pid() const { return xvfb_; }

private:
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
};

// One run: STATIONS copies of one command on one display.
class Run {
public:
    Run(const Options& options, const std::vector<std::string>& command, const std::string& qpa)
        : options_(options) {
        std::ostringstream ini;
        for (const char* section : {"COM No", "MODEL No", "DISP X", "DISP Y"}) {
            ini << "[" << section << "]\n";
            for (int k = 0; k < options.stations; ++k) {
                const std::string s(section);
                const int value = s == "COM No"     ? k + 1
                                  : s == "MODEL No" ? 9
                                  : s == "DISP X"   ? 640 * (k % 3)
                                                    : 380 * (k / 3);
                ini << "DISP" << k + 1 << "=" << value << "\n";
            }
        }
        home_.WriteSettings(ini.str());
        home_.Enter();
        setenv("QT_QPA_PLATFORM", qpa.c_str(), 1);
        // One at a time, each once its port is open: station k holds slot k
        // and port k + 1.
        for (int k = 0; k < options.stations; ++k) {
            const bench::Pty port = bench::OpenPty();
            home_.LinkPort(port, k + 1);
            ports_.push_back(port);
            pids_.push_back(bench::Spawn(command));
            ready_ = ready_ && bench::WaitFor([&] { return bench::PortOpened(port); },
                                              std::chrono::seconds(20));
        }
    }
    ~Run() {
        for (pid_t pid : pids_) bench::Stop(pid);
        for (bench::Pty& p : ports_) p.Close();
    }
    bool ready() const { return ready_; }

    // Minimises every station window through the window manager; the number
    // of windows minimised.
    int MinimiseWindows() {
        int done = 0;
        for (pid_t pid : pids_) {
            std::string ids;
            bench::WaitFor(
                [&] {
                    ids = Capture("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                  " --name '^Tallyport$' 2>/dev/null");
                    return !ids.empty();
                },
                std::chrono::seconds(5));
            for (const std::string& id : Split(ids, '\n')) {
                std::system(("xdotool windowminimize --sync " + id).c_str());
                ++done;
            }
        }
        return done;
    }

    struct Result {
        long sent = 0, filed = 0;
        double cpuSeconds = 0, wallSeconds = 0, wakeUpsPerStation = 0;
    };

    Result Measure() {
        Result r;
        const auto cpu0 = Sum([](pid_t pid) { return bench::CpuTicks(pid); });
        const auto wake0 = Sum([](pid_t pid) { return bench::WakeUps(pid); });
        const auto t0 = Clock::now();
        std::vector<long> sent(ports_.size());
        std::vector<std::thread> writers;
        for (std::size_t k = 0; k < ports_.size(); ++k) {
            writers.emplace_back([&, k] { sent[k] = Write(ports_[k].master, t0); });
        }
        for (auto& w : writers) w.join();
        for (long s : sent) r.sent += s;
        bench::WaitFor([&] { return Filed() >= r.sent; }, std::chrono::seconds(20));
        // A frame for the last lines to reach the panes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.filed = Filed();
        r.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.cpuSeconds =
            static_cast<double>(Sum([](pid_t pid) { return bench::CpuTicks(pid); }) - cpu0) /
            static_cast<double>(sysconf(_SC_CLK_TCK));
        r.wakeUpsPerStation =
            static_cast<double>(Sum([](pid_t pid) { return bench::WakeUps(pid); }) - wake0) /
            r.wallSeconds / static_cast<double>(pids_.size());
        return r;
    }

private:
    template <typename F>
    long Sum(F f) const {
        long total = 0;
        for (pid_t pid : pids_) total += f(pid);
        return total;
    }

    // Lines at the line's rate until the time is up; the number sent.
    long Write(int master, Clock::time_point t0) const {
        long sent = 0;
        auto next = t0;
        for (;;) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            if (elapsed >= options_.seconds) return sent;
            bench::WriteAll(
                master,
                bench::LinesDue(sent, static_cast<long>(elapsed * options_.linesPerSecond)));
            next += std::chrono::milliseconds(options_.chunkMs);
            std::this_thread::sleep_until(next);
        }
    }

    // Records in every station's files (3 bytes each).
    long Filed() const { return home_.FiledBytes() / 3; }

    const Options& options_;
    bench::Home home_{"nine"};
    std::vector<bench::Pty> ports_;
    std::vector<pid_t> pids_;
    bool ready_ = true;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        if (bench::TakePacing(argc, argv, i, 9, o)) continue;
        const std::string arg = argv[i];
        if (arg == "-d" && i + 1 < argc) {
            o.displays = Split(argv[++i], ',');
            continue;
        }
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        o.commands.emplace_back(arg.substr(0, eq), Split(arg.substr(eq + 1), ' '));
    }
    return !o.commands.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: nine_stations [-s seconds] [-n stations] [-r lines] [-c chunk-ms] "
                     "[-d offscreen,shown,minimised] LABEL=COMMAND...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("%d stations, 3-byte lines at %.0f a second each, chunks every %d ms, %d s\n",
                o.stations, o.linesPerSecond, o.chunkMs, o.seconds);
    std::printf("%-10s %-10s %9s %9s %10s %9s %12s %10s\n", "command", "display", "sent", "filed",
                "CPU/core", "us/line", "wake-ups/s", "X server");
    std::unique_ptr<XServer> x;
    for (const std::string& display : o.displays) {
        const bool onX = display == "shown" || display == "minimised";
        if (onX && !x) {
            x = std::make_unique<XServer>();
            if (!x->ok()) {
                std::printf("no X server (Xvfb, openbox, wmctrl, xdotool needed)\n");
                return 1;
            }
        }
        for (const auto& [label, command] : o.commands) {
            Run run(o, command, onX ? "xcb" : "offscreen");
            if (!run.ready()) {
                std::printf("%-10s %-10s stations did not open their ports\n", label.c_str(),
                            display.c_str());
                continue;
            }
            if (display == "minimised" && run.MinimiseWindows() == 0) {
                std::printf("%-10s %-10s (no windows to minimise)\n", label.c_str(),
                            display.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long xCpu0 = onX ? bench::CpuTicks(x->pid()) : 0;
            const Run::Result r = run.Measure();
            const double xCpu = onX ? static_cast<double>(bench::CpuTicks(x->pid()) - xCpu0) /
                                          static_cast<double>(sysconf(_SC_CLK_TCK))
                                    : 0;
            char xColumn[16] = "-";
            if (onX) std::snprintf(xColumn, sizeof xColumn, "%.1f %%", 100 * xCpu / r.wallSeconds);
            std::printf("%-10s %-10s %9ld %9ld %8.1f %% %9.2f %12.0f %10s\n", label.c_str(),
                        display.c_str(), r.sent, r.filed, 100 * r.cpuSeconds / r.wallSeconds,
                        1e6 * r.cpuSeconds / static_cast<double>(std::max(1L, r.filed)),
                        r.wakeUpsPerStation, xColumn);
            std::fflush(stdout);
        }
    }
    return 0;
}
