// What the benchmarks that run real stations share: a temporary home laid
// out as a station expects it, pseudo-terminals linked as its ports, and an
// instrument's 3-byte lines at the line's limit.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pty_packets.h"

namespace bench {

// 3-byte lines at 115200 baud 8N2: a start bit, 8 data bits and 2 stop bits
// make 11 bits a byte.
constexpr double kLinesPerSecond = 115200.0 / 11 / 3;

// A pseudo-terminal standing in for an instrument's port.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string device;

    void Close() {
        close(master);
        close(slave);
    }
};

// In packet mode, so the master sees the station empty the port's input
// (see PortOpened); on before anyone can find the port.
inline Pty OpenPty() {
    Pty pty;
    char name[256];
    openpty(&pty.master, &pty.slave, name, nullptr, nullptr);
    pty.device = name;
    tallyport::testing::StartPacketMode(pty.master);
    return pty;
}

// A temporary home below /tmp: the settings and ports folders, a runtime
// folder for the slot locks that only its owner may enter, and the data
// root once a station files. Removed with everything in it.
class Home {
public:
    // `name` tells the benchmark's homes apart in /tmp.
    explicit Home(const std::string& name) {
        std::string path = "/tmp/tallyport-" + name + "-XXXXXX";
        dir_ = mkdtemp(path.data());
        std::filesystem::create_directories(PortsFolder());
        std::filesystem::create_directories(RuntimeFolder());
        std::filesystem::permissions(RuntimeFolder(), std::filesystem::perms::owner_all);
    }
    ~Home() { std::filesystem::remove_all(dir_); }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    const std::string& dir() const { return dir_; }
    std::string PortLink(int port) const { return PortsFolder() + "/COM" + std::to_string(port); }

    void WriteSettings(const std::string& ini) const {
        std::ofstream(dir_ + "/config/tallyport/KORVAL.ini") << ini;
    }

    // Links `pty` as port `port`, where a station looks for it first.
    void LinkPort(const Pty& pty, int port) const {
        std::filesystem::create_symlink(pty.device, PortLink(port));
    }

    // Points the environment of this process, and of those it starts, here.
    void Enter() const {
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
    }

    // Bytes in every record file below the data root.
    long FiledBytes() const {
        long bytes = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/Velmora", ec)) {
            if (e.is_regular_file(ec) && !InJournal(e.path())) {
                bytes += static_cast<long>(e.file_size(ec));
            }
        }
        return bytes;
    }

    // The journal's files are no record files.
    bool InJournal(const std::filesystem::path& path) const {
        return path.string().rfind(dir_ + "/Velmora/journal/", 0) == 0;
    }

private:
    std::string PortsFolder() const { return dir_ + "/config/tallyport/ports"; }
    std::string RuntimeFolder() const { return dir_ + "/run"; }

    std::string dir_;
};

// A station has opened the port and set it up; it does not wait.
inline bool PortOpened(const Pty& pty) {
    std::string ignored;
    return tallyport::testing::ReadPacket(pty.master, 0, ignored);
}

// Writes all of `bytes`, however many writes the pty takes.
inline void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

// The lines after the `sent` sent so far, up to `due`: a digit and CR LF
// each. Counts them into `sent`.
inline std::string LinesDue(long& sent, long due) {
    std::string chunk;
    for (; sent < due; ++sent) {
        chunk += static_cast<char>('0' + sent % 10);
        chunk += "\r\n";
    }
    return chunk;
}

// Ends a process the benchmark started, as a service manager would, and
// waits for it.
inline void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Waits until `done`, looking every 20 ms, for at most `limit`.
template <typename F>
bool WaitFor(const F& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts `argv` (a program on PATH or a path), its input and output on
// /dev/null and its stderr appended to `errFile`, or on /dev/null too.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& errFile = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = open("/dev/null", O_RDWR);
        const int err =
            errFile.empty() ? null : open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// How the benchmarks pace a site: for how long, how many stations, and
// each station's lines a second, sent in chunks every so many milliseconds.
struct Pacing {
    int seconds = 10;
    int stations = 1;
    int chunkMs = 1;
    double linesPerSecond = kLinesPerSecond;
};

// Takes -s, -n (up to `maxStations`), -r or -c with its value from
// argv[i], moving i past them; false for any other argument.
inline bool TakePacing(int argc, char** argv, int& i, int maxStations, Pacing& p) {
    const std::string arg = argv[i];
    if ((arg != "-s" && arg != "-n" && arg != "-r" && arg != "-c") || i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "-s") p.seconds = std::max(1, std::stoi(value));
    if (arg == "-n") p.stations = std::clamp(std::stoi(value), 1, maxStations);
    if (arg == "-r") p.linesPerSecond = std::clamp(std::stod(value), 1.0, kLinesPerSecond);
    if (arg == "-c") p.chunkMs = std::max(1, std::stoi(value));
    return true;
}

}  // namespace bench
