// What the benchmarks that run real stations share: a temporary home laid
// out as a station expects it, pseudo-terminals linked as its ports, and an
// instrument's 3-byte lines at the line's limit.
#pragma once

#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace bench
