// The broker tests' real things: processes, a mosquitto of the test's own
// on 127.0.0.1, a station's host with its simulator, the collector.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal_walk.h"
#include "journal/sent_place.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"

namespace tallyport::testing {

inline constexpr auto kLong = std::chrono::seconds(60);

// A child process with its own environment, stderr into a file.
class Process {
public:
    // `outToo`: stdout into the same file.
    Process(std::vector<std::string> args, std::map<std::string, std::string> env,
            const std::string& errFile, bool outToo = false) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::unsetenv("DISPLAY");
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(outToo ? err : null, 1);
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
    // Waits for the end: the exit status, or -1 when it did not exit.
    int Wait() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Stops the process and waits until it has stopped.
    void Pause() {
        int status = 0;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGSTOP);
        ::waitpid(pid_, &status, WUNTRACED);
    }
    pid_t pid() const { return pid_; }
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

private:
    pid_t pid_ = -1;
};

// node's path, or empty.
inline std::string NodePath() {
    std::string path;
    if (FILE* p = ::popen("command -v node", "r")) {
        char buf[4096];
        if (std::fgets(buf, sizeof buf, p) != nullptr) path = buf;
        ::pclose(p);
    }
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

inline int FreePort() {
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

inline bool Listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Writes `text` as the whole file, with its folders and `mode`.
inline void WriteFileMade(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// How a broker of the tests listens: in plain text or over TLS with a
// certificate and key, to anyone or only to the users of a password file.
struct Listener {
    std::string cert, key;  // empty: plain mqtt://
    std::string passwords;  // mosquitto_passwd's file; empty: anonymous
};

// mosquitto on 127.0.0.1, its persistence kept only when it ends cleanly:
// killed, it loses what it held.
class Broker {
public:
    // `acl`: mosquitto's acl_file; empty: every topic to everyone.
    explicit Broker(const TempDir& dir, Listener listener = {}, const std::string& acl = {})
        : dir_(dir), port_(FreePort()), tls_(!listener.cert.empty()) {
        std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
        // As root it would become a user of its own, who may not read the
        // test's folder.
        if (::geteuid() == 0) conf += "user root\n";
        if (tls_) conf += "certfile " + listener.cert + "\nkeyfile " + listener.key + "\n";
        conf += listener.passwords.empty()
                    ? "allow_anonymous true\n"
                    : "allow_anonymous false\npassword_file " + listener.passwords + "\n";
        if (!acl.empty()) conf += "acl_file " + acl + "\n";
        WriteFileMade(dir_ / "mosquitto.conf", conf +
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
        ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, std::chrono::seconds(10)))
            << ReadFileBytes(dir_ / "mosquitto.log");
    }
    void Kill() { process_->End(SIGKILL); }
    // Frozen: connections stay up, nothing is acknowledged.
    void Pause() { process_->Pause(); }
    std::string Url() const {
        return (tls_ ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(port_);
    }
    std::string Where() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    const TempDir& dir_;
    int port_;
    bool tls_;
    std::unique_ptr<Process> process_;
};

// A password file for mosquitto with one user.
inline std::string Passwords(const TempDir& dir, const std::string& user,
                             const std::string& password) {
    const std::string file = dir / "passwords";
    const std::string command = "mosquitto_passwd -c -b " + file + " " + user + " " + password +
                                " >" + dir.path() + "/passwd.log 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFileBytes(dir / "passwd.log");
    ::chmod(file.c_str(), 0644);
    return file;
}

// The station's record files and journal day files, relative to its data root.
inline std::map<std::string, std::string> TreeOf(const std::string& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
        // Lexically: a tree seen through /proc/<pid>/root has no canonical path here.
        files[e.path().lexically_relative(root).string()] = ReadFileBytes(e.path().string());
    }
    return files;
}

inline std::map<std::string, std::string> HomeEnv(const TempDir& home) {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home / "config"},
            {"XDG_RUNTIME_DIR", home.path()},
            {"XDG_STATE_HOME", home / "state"}};
}

// One host: a home with its settings, a simulator on COM1 and the station.
struct Host {
    // `lines` for the simulator to send, or kOwnPort for a pty the test
    // writes to itself; `broker`: more of the [BROKER] section, as lines;
    // `model` as the list numbers it; `group`: levels between "tallyport/"
    // and the host in its topic prefix ("g1/"), none by default.
    static constexpr int kOwnPort = -1;
    Host(const std::string& hostName, const std::string& url, int lines,
         const std::string& broker = {}, int model = 1, const std::string& group = {})
        : name(hostName) {
        WriteFileMade(home / "config/tallyport/KORVAL.ini",
                      "[COM No]\nDISP1=1\n[MODEL No]\nDISP1=" + std::to_string(model - 1) +
                          "\n[BROKER]\nURL=" + url + "\nTOPIC PREFIX=tallyport/" + group + name +
                          "\n" + broker);
        if (lines == kOwnPort) {
            pty = std::make_unique<testing::PtyPort>(home / "config", 1);
        } else {
            sim = std::make_unique<Process>(
                std::vector<std::string>{TALLYPORT_SIM, "--port", "1", "--model",
                                         std::to_string(model), "--rate", "200", "--count",
                                         std::to_string(lines)},
                HomeEnv(home), home / "sim.log");
            WaitFor([&] { return std::filesystem::exists(home / "config/tallyport/ports/COM1"); },
                    std::chrono::seconds(10));
        }
        StartStation();
    }
    // Ended as a service manager ends it: killed, it would leave its port's
    // lock file behind.
    ~Host() {
        if (station) station->End(SIGTERM);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    void StartStation() {
        station = std::make_unique<Process>(
            std::vector<std::string>{TALLYPORT_BINARY, "--headless", "--slot", "1"}, HomeEnv(home),
            home / "station.err");
    }
    std::string Said() const { return ReadFileBytes(home / "station.err"); }
    bool Says(const std::string& text) const { return Said().find(text) != std::string::npos; }
    // Records filed below the data root, outside the journal.
    bool Filed() const {
        for (const auto& [file, bytes] : TreeOf(home / "Velmora")) {
            if (file.rfind("journal/", 0) != 0 && !bytes.empty()) return true;
        }
        return false;
    }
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
    std::unique_ptr<testing::PtyPort> pty;
    std::unique_ptr<Process> station;
};

inline std::unique_ptr<Process> StartCollector(const Broker& broker, const std::string& central,
                                               const TempDir& logs,
                                               const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{TALLYPORT_BINARY, "collect", "--broker",
                                  broker.Url(),     "--root",  central};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Process>(args, std::map<std::string, std::string>{},
                                     logs / "collect.err");
}

}  // namespace tallyport::testing
