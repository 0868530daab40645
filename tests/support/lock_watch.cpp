// Watches the machine's lock folder for the length of a test run and tells
// at its end whether the run left a lock file there. Other runs on the
// machine make and leave lock files at the same time, so only the files
// made by a process of this run count: one whose ancestors include the
// test driver that runs the suite.
//
//   lock_watch start <state folder>   (the run's first test; its parent is the driver)
//   lock_watch check <state folder>   (its last)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

std::string MachineLockFolder() {
    struct stat st {};
    return ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/var/lock";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long ParentOf(long pid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    char state;
    long parent = 0;
    return std::sscanf(stat.c_str() + end + 1, " %c %ld", &state, &parent) == 2 ? parent : 0;
}

bool DescendsFrom(long pid, long root) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == root) return true;
        pid = ParentOf(pid);
    }
    return false;
}

// The process a lock or temporary file in the folder belongs to.
long OwnerOf(const std::string& folder, const std::string& name) {
    if (name.rfind("LTMP.", 0) == 0) return std::atol(name.c_str() + 5);
    if (name.rfind("LCK..", 0) != 0) return 0;
    return std::atol(ReadAll(folder + "/" + name).c_str());
}

int PidFd(long pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// Whether process `pid` runs this program: the watch, not a process that
// has its number since.
bool SameProgram(long pid) {
    struct stat theirs {
    }, mine{};
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) == 0 &&
           ::stat("/proc/self/exe", &mine) == 0 && theirs.st_dev == mine.st_dev &&
           theirs.st_ino == mine.st_ino;
}

// Notes, one a line, each file of the run's that appears in the folder and
// what it held, until told to stop or the driver has gone.
[[noreturn]] void Watch(const std::string& state, long driver, int ready) {
    const std::string folder = MachineLockFolder();
    const int watch = ::inotify_init1(IN_CLOEXEC);
    const int gone = PidFd(driver);
    if (watch < 0 || gone < 0 ||
        ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ::_exit(1);
    }
    std::ofstream made(state + "/made", std::ios::trunc);
    ::write(ready, "", 1);
    ::close(ready);
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd fds[] = {{watch, POLLIN, 0}, {gone, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) ::_exit(0);
        const ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0) continue;
            const std::string name = event->name;
            const long owner = OwnerOf(folder, name);
            struct stat st {};
            if (owner > 0 && DescendsFrom(owner, driver) &&
                ::lstat((folder + "/" + name).c_str(), &st) == 0) {
                made << name << ' ' << st.st_ino << '\n' << std::flush;
            }
        }
    }
}

// The watch of the run, when it runs: a run repeating its tests starts and
// checks it more than once.
long RunningWatch(const std::string& state) {
    const long watcher = std::atol(ReadAll(state + "/watcher").c_str());
    return watcher > 0 && SameProgram(watcher) ? watcher : 0;
}

int Start(const std::string& state) {
    if (RunningWatch(state) != 0) {
        std::cout << "the watch runs already\n";
        return 0;
    }
    const long driver = ::getppid();
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        ::setsid();
        ::close(ready[0]);
        // Nothing of the driver's kept open: it waits for this test's output to end.
        if (::dup2(ready[1], 3) != 3) ::_exit(1);
        ::close_range(4, ~0U, 0);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        ::close(null);
        Watch(state, driver, 3);
    }
    ::close(ready[1]);
    char byte;
    if (watcher < 0 || ::read(ready[0], &byte, 1) != 1) {
        std::cerr << "the watch on " << MachineLockFolder() << " did not start\n";
        return 1;
    }
    std::ofstream(state + "/watcher") << watcher << '\n';
    std::cout << "watching " << MachineLockFolder() << " for lock files of this run\n";
    return 0;
}

int Check(const std::string& state) {
    const long watcher = RunningWatch(state);
    const int gone = watcher > 0 ? PidFd(watcher) : -1;
    if (gone < 0) {
        std::cout << "no watch runs: the run was checked already\n";
        return 0;
    }
    ::syscall(SYS_pidfd_send_signal, gone, SIGTERM, nullptr, 0);
    pollfd fd{gone, POLLIN, 0};
    ::poll(&fd, 1, 10000);
    std::istringstream made(ReadAll(state + "/made"));
    const std::string folder = MachineLockFolder();
    std::set<std::pair<std::string, ino_t>> files;
    std::string noted;
    ino_t notedInode;
    while (made >> noted >> notedInode) files.emplace(noted, notedInode);
    int left = 0;
    // A file of the same name and inode is still the one the run made.
    for (const auto& [name, inode] : files) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) {
            std::cerr << "left by this run: " << path << " (" << ReadAll(path) << ")\n";
            ++left;
        }
    }
    ::unlink((state + "/watcher").c_str());
    ::unlink((state + "/made").c_str());
    std::cout << files.size() << " file(s) of this run made in " << folder << ", " << left
              << " left\n";
    return left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: lock_watch start|check <state folder>\n";
        return 2;
    }
    const std::string what = argv[1];
    if (what == "start") return Start(argv[2]);
    if (what == "check") return Check(argv[2]);
    std::cerr << "usage: lock_watch start|check <state folder>\n";
    return 2;
}
