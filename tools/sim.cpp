// tallyport-sim: an instrument on a pseudo-terminal, for trying a station
// without hardware.
//
// It opens a pseudo-terminal pair, links the slave end as COM<n> in the
// station's ports folder (where a station looks first for port n), waits for
// a station to open that port, and then sends lines typical of the chosen
// model until stopped or done. It removes its link when it ends.
//
// A COM<n> link already there is a port mapping (an adapter's stable name,
// even while the adapter is unplugged and the link leads nowhere) or another
// simulator's pty, and is left alone: the simulator refuses the port. The
// one link it replaces is a simulator's that was never removed (its process
// was killed): one that names a pseudo-terminal which no longer exists.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/models.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tallyport/version.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
    g_stop = 1;
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: tallyport-sim [--port N] [--model N] [--rate LINES] [--count N]\n"
                 "                     [--polled]\n"
                 "\n"
                 "Simulates a measuring instrument on a pseudo-terminal linked as port N\n"
                 "(~/.config/tallyport/ports/COM<N>), for a station set to that port. It\n"
                 "starts sending when a station has opened the port.\n"
                 "\n"
                 "  -p, --port N     port number, 1 to 99 (default 1)\n"
                 "  -m, --model N    model as numbered in the station's list (default 1):\n");
    for (int i = 0; i < tallyport::kModelCount; ++i) {
        std::fprintf(out, "                     %s\n", tallyport::kModels[i].listText);
    }
    std::fprintf(out,
                 "  -r, --rate N     lines per second (default 2)\n"
                 "  -c, --count N    lines to send, then stop (default 0: until Ctrl-C)\n"
                 "      --polled     an instrument that answers only when asked: each SI\n"
                 "                   CR LF the station sends is answered with one weight\n"
                 "                   line, each one different (--rate does not apply)\n"
                 "  -h, --help       this text\n"
                 "      --version    the version\n");
}

struct Options {
    int port = 1;
    int model = 0;  // index
    double rate = 2;
    long count = 0;
    bool polled = false;
};

bool ParseNumber(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

bool Parse(int argc, char** argv, Options& o) {
    static const option kLong[] = {
        {"port", required_argument, nullptr, 'p'}, {"model", required_argument, nullptr, 'm'},
        {"rate", required_argument, nullptr, 'r'}, {"count", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
        {"polled", no_argument, nullptr, 'P'},     {nullptr, 0, nullptr, 0}};
    int c;
    double v;
    while ((c = getopt_long(argc, argv, "p:m:r:c:h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'p':
                if (!ParseNumber(optarg, 1, 99, v)) return false;
                o.port = static_cast<int>(v);
                break;
            case 'm':
                if (!ParseNumber(optarg, 1, tallyport::kModelCount, v)) return false;
                o.model = static_cast<int>(v) - 1;
                break;
            case 'r':
                if (!ParseNumber(optarg, 0.01, 100000, v)) return false;
                o.rate = v;
                break;
            case 'c':
                if (!ParseNumber(optarg, 0, 1e12, v)) return false;
                o.count = static_cast<long>(v);
                break;
            case 'h':
                Usage(stdout);
                std::exit(0);
            case 'V':
                std::printf("tallyport-sim %s\n", tallyport::kVersion);
                std::exit(0);
            case 'P':
                o.polled = true;
                break;
            default:
                return false;
        }
    }
    return optind == argc;
}

// Lines an instrument of each model sends; `n` varies the values.
class LineMaker {
public:
    explicit LineMaker(int model) : model_(tallyport::kModels[model]) {}

    // The next group of lines and the pause after it beyond the rate's own.
    std::vector<std::string> Next(double& extraPause) {
        using tallyport::RecordLayout;
        ++n_;
        extraPause = 0;
        if (model_.filing == tallyport::FilingRule::FileCapture) return WithFiles(extraPause);
        char buf[128];
        const double value = 12.0 + static_cast<double>(n_ % 100) / 100.0;
        switch (model_.layout) {
            case RecordLayout::Line:
                std::snprintf(buf, sizeof buf, "%9.3f", value);
                break;
            case RecordLayout::PrefixAndLineFrom6:
                std::snprintf(buf, sizeof buf, "%06ld %+09.2f", n_ % 1000000, value);
                break;
            case RecordLayout::LastSixFieldsFirst:
                std::snprintf(buf, sizeof buf, "%04ld,24.5,%.1f,0.52,1.03,2.11,3.05,0.98",
                              n_ % 10000, value * 8);
                break;
            case RecordLayout::Columns:
            case RecordLayout::MarkedColumns: {
                // With "K" at 11 and "A" at 12, with "A" alone, and without.
                static const char* kForms[] = {"%05ld%+06.2fKA1-0.012OK0", "%05ld%+07.3fA1-0.012OK",
                                               "%05ld%+06.2fK 1-0.012OK0"};
                std::snprintf(buf, sizeof buf, kForms[n_ % 3], n_ % 100000, value);
                break;
            }
            case RecordLayout::DigitColumns:
                std::snprintf(
                    buf, sizeof buf,
                    n_ % 2 ? "%04ld%+07.2f567.89OK12.34mm 1.23" : "%04ld%+07.2f567.89OK12.34mm",
                    n_ % 10000, value);
                break;
            case RecordLayout::PrefixAndLine:
                std::snprintf(buf, sizeof buf, "%.3f,0.%03ld,OK", value, n_ % 1000);
                break;
        }
        return {buf};
    }

private:
    // Single records, and every tenth time a file: a "2_" header naming it,
    // its lines, then more than a second of silence, which ends the capture.
    std::vector<std::string> WithFiles(double& extraPause) {
        char buf[64];
        if (n_ % 10 != 0) {
            std::snprintf(buf, sizeof buf, "%.2f", 1.0 + static_cast<double>(n_ % 100) / 100.0);
            return {buf};
        }
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::snprintf(buf, sizeof buf, "2_%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min);
        std::vector<std::string> lines{buf};
        for (int i = 1; i <= 5; ++i) {
            std::snprintf(buf, sizeof buf, "%d,%.3f,%.3f", i, 0.1 * i, 0.2 * i);
            lines.push_back(buf);
        }
        extraPause = 1.5;
        return lines;
    }

    const tallyport::ModelInfo& model_;
    long n_ = 0;
};

int OpenPty(std::string& slaveName, int& slave) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    slaveName = ptsname(master);
    // Held open so the line stays up between the station's opens, in raw
    // mode so nothing is echoed back.
    slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave >= 0 && tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Packet mode shows when a station has set the port up (see
    // WaitForStation); on from the start, before anyone can find the port.
    int on = 1;
    if (ioctl(master, TIOCPKT, &on) != 0) return -1;
    return master;
}

// Waits until a station has opened the port and set it up. A station empties
// the port's input as the last step of that, so anything sent before would
// be lost; the master, in packet mode, sees that emptying. False when
// stopped first.
bool WaitForStation(int master) {
    bool opened = false;
    while (!opened && !g_stop) {
        // A stop that lands just before the wait is seen within the timeout.
        pollfd pfd{master, POLLIN | POLLPRI, 0};
        if (poll(&pfd, 1, 200) <= 0) continue;
        unsigned char buf[256];
        const ssize_t n = read(master, buf, sizeof buf);
        opened = n > 0 && buf[0] != TIOCPKT_DATA && (buf[0] & TIOCPKT_FLUSHREAD) != 0;
    }
    int off = 0;
    ioctl(master, TIOCPKT, &off);
    return opened;
}

// Waits, two seconds at most, until the station has read all that was sent:
// the line goes away with the simulator, and with it what is still queued.
void LetStationReadAll(int slave) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // A poll of the slave counts bytes still on their way to it, which a
    // byte count of its input queue would miss.
    pollfd pfd{slave, POLLIN, 0};
    while (!g_stop && std::chrono::steady_clock::now() < deadline && poll(&pfd, 1, 0) > 0 &&
           (pfd.revents & POLLIN) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Drops what the station sent (the test command) so the line never fills.
void DrainReplies(int master) {
    char buf[256];
    while (read(master, buf, sizeof buf) > 0) {
    }
}

// Whether the link at `link` is a simulator's left behind: it names a
// pseudo-terminal slave that has gone (with both its ends closed).
bool IsStaleSimulatorLink(const std::string& link) {
    const std::string target = tallyport::platform::LinkTarget(link);
    struct stat st {};
    return target.rfind("/dev/pts/", 0) == 0 && lstat(target.c_str(), &st) != 0 && errno == ENOENT;
}

// Links the pty's slave as port `link`, where no mapping is there already.
bool MakePortLink(const std::string& link, const std::string& slaveName) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "tallyport-sim: %s exists and is no link; not replacing it\n",
                         link.c_str());
            return false;
        }
        if (!IsStaleSimulatorLink(link)) {
            const std::string target = tallyport::platform::LinkTarget(link);
            std::fprintf(stderr,
                         "tallyport-sim: %s is already mapped to %s; not replacing a link the "
                         "simulator did not make (choose another port with --port, or remove "
                         "the link)\n",
                         link.c_str(), target.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(slaveName.c_str(), link.c_str()) != 0) {
        std::perror(("tallyport-sim: " + link).c_str());
        return false;
    }
    return true;
}

// What a polled instrument is asked with.
constexpr char kAsk[] = "SI\r\n";

// Answers each request that comes with the next weight, until `count`
// answers (0: until stopped). What else comes is dropped, as a balance
// drops an order it does not know.
long AnswerWhenAsked(int master, long count) {
    std::string heard;
    long answered = 0;
    while (!g_stop && (count == 0 || answered < count)) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) continue;
        heard.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = heard.find(kAsk)) != std::string::npos;) {
            heard.erase(0, at + sizeof kAsk - 1);
            char line[64];
            const int len = std::snprintf(line, sizeof line, "%9.3f\r\n",
                                          12.0 + static_cast<double>(answered) * 0.001);
            [[maybe_unused]] const ssize_t w = write(master, line, static_cast<std::size_t>(len));
            if (++answered == count) break;
        }
        // Keep a request that may be only half here.
        if (heard.size() > sizeof kAsk) heard.erase(0, heard.size() - sizeof kAsk);
    }
    return answered;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        Usage(stderr);
        return 2;
    }
    std::string slaveName;
    int slave = -1;
    const int master = OpenPty(slaveName, slave);
    if (master < 0) {
        std::perror("tallyport-sim: pseudo-terminal");
        return 1;
    }
    const std::string ports = tallyport::platform::PortsDir();
    const std::string link = ports + "/COM" + std::to_string(o.port);
    // Taken before the link is made: a stop that came in between would end
    // the simulator at once and leave its link behind.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    tallyport::platform::MakeFolders(ports);
    if (!MakePortLink(link, slaveName)) return 1;

    if (o.polled) {
        std::printf(
            "tallyport-sim: a polled instrument on COM%d (%s -> %s): answers each SI "
            "CR LF with a weight%s\n",
            o.port, link.c_str(), slaveName.c_str(), o.count ? "" : "; Ctrl-C ends");
    } else {
        std::printf("tallyport-sim: %s on COM%d (%s -> %s), %g lines/s once a station opens it%s\n",
                    tallyport::kModels[o.model].listText, o.port, link.c_str(), slaveName.c_str(),
                    o.rate, o.count ? "" : "; Ctrl-C ends");
    }
    std::fflush(stdout);

    const bool opened = WaitForStation(master);
    if (opened && o.polled) {
        const long answered = AnswerWhenAsked(master, o.count);
        std::printf("tallyport-sim: %ld answers\n", answered);
        std::fflush(stdout);
        o.count = -1;  // the lines of the loop below are not this instrument's
    }
    LineMaker maker(o.model);
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now();
    long sent = 0;
    while (opened && !g_stop && o.count >= 0 && (o.count == 0 || sent < o.count)) {
        double extraPause = 0;
        for (const std::string& text : maker.Next(extraPause)) {
            if (g_stop || (o.count != 0 && sent >= o.count)) break;
            std::this_thread::sleep_until(due);
            const std::string line = text + "\r\n";
            // With no station listening the line is lost, as on a real wire.
            [[maybe_unused]] const ssize_t n = write(master, line.data(), line.size());
            DrainReplies(master);
            ++sent;
            due += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / o.rate));
        }
        due +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(extraPause));
    }
    LetStationReadAll(slave);
    char target[512] = {};
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && slaveName == target) {
        unlink(link.c_str());
    }
    close(slave);
    close(master);
    return 0;
}
