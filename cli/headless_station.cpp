#include "cli/headless_station.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/line_ends.h"
#include "core/record_batch.h"
#include "core/reports.h"
#include "core/schedule.h"
#include "core/station.h"
#include "journal/journal.h"
#include "platform/ask_signal.h"
#include "platform/close_signals.h"
#include "platform/stream_out.h"
#include "site/broker_start.h"

namespace tallyport {
namespace {

// How long a reader of stdout gets, at the end, to take what still waits.
constexpr int kFinalDrainMs = 1000;

// Each wake-up's shown records to stdout, one line each. Each record is a
// text of its own, whole or left out, so a message sharing the pipe lands
// between records, never inside one; the writer takes the wake-up's texts
// in one go.
class StdoutOutlet final : public RecordOutlet {
public:
    void Take(const RecordBatch& batch) override {
        if (out_.Ended()) return;
        for (const BatchEntry& e : batch.entries()) {
            if (!RecordBatch::IsShown(e)) continue;
            const std::string_view text = batch.ShownText(e);
            shown_.clear();
            AppendWithLfEnds(shown_, text.data(), text.size());
            out_.Append(shown_.data(), shown_.size());
        }
        out_.Flush();
    }

    // What still waits gets `ms` to be read.
    void Drain(int ms) { out_.Drain(ms); }

private:
    // Runs on stdout's writer, except the first drop; stderr is safe there.
    static void TellStdout(platform::StreamOut::Event event, std::uint64_t count,
                           const std::string& reason) {
        using Event = platform::StreamOut::Event;
        switch (event) {
            case Event::kDropping:
                std::fprintf(stderr,
                             "tallyport: stdout is not being read; records are left out of it "
                             "until it is (the files keep them all)\n");
                break;
            case Event::kCaughtUp:
                if (count == 0) {
                    std::fprintf(stderr, "tallyport: stdout has room again\n");
                } else {
                    std::fprintf(stderr,
                                 "tallyport: stdout is read again; %llu records were left out\n",
                                 static_cast<unsigned long long>(count));
                }
                break;
            case Event::kWaitingRoom:
                std::fprintf(stderr,
                             "tallyport: stdout: %s; records wait for room (the files keep "
                             "them all)\n",
                             reason.c_str());
                break;
            case Event::kEnded:
                std::fprintf(stderr, "tallyport: stdout: %s; records go on to the files only\n",
                             reason.c_str());
                break;
        }
    }

    platform::StreamOut out_{STDOUT_FILENO, platform::StreamOut::kDefaultLimit, TellStdout};
    std::string shown_;
};

class HeadlessStation final : private StationHost {
public:
    HeadlessStation()
        : paths_(UserStationPaths()),
          journal_(*this, WallClock(), paths_.dataRoot, paths_.settingsDir),
          station_(*this, WallClock(), paths_, journal_) {
        station_.AddOutlet(stdout_);
    }

    int Run(int slot) {
        // Caught from before the port opens: a signal then still closes.
        const int closeFd = platform::CloseSignalDescriptor();
        askFd_ = platform::AskSignalDescriptor();
        broker_ = StartBroker(journal_, *this, paths_);
        if (!station_.Start(slot > 0 ? slot - 1 : Station::kAnySlot)) {
            return station_.ExitStatus() != 0 ? station_.ExitStatus() : 1;
        }
        schedule_.WatchPort(Schedule::Now());
        Loop(closeFd);
        // The close command writes what this station owns; the window keys
        // are not its own.
        schedule_.Stop();
        station_.Close(true);
        if (broker_) broker_->Close();
        stdout_.Drain(kFinalDrainMs);
        return station_.ExitStatus();
    }

private:
    // Waits for what the schedule names, and for a close signal, until one
    // comes (-1: the signals cannot be caught and end the program at once).
    void Loop(int closeFd) {
        std::vector<pollfd> waits;
        for (;;) {
            waits.clear();
            if (closeFd >= 0) waits.push_back({closeFd, POLLIN, 0});
            if (askFd_ >= 0) waits.push_back({askFd_, POLLIN, 0});
            const int port = schedule_.PortToWait();
            if (port >= 0) waits.push_back({port, POLLIN, 0});
            for (const int fd : schedule_.DeviceDescriptors()) waits.push_back({fd, POLLIN, 0});
            const int broker = broker_ ? broker_->Descriptor() : -1;
            if (broker >= 0) waits.push_back({broker, POLLIN, 0});
            const int n = ::poll(waits.data(), waits.size(), TimeoutMs());
            if (n < 0 && errno != EINTR) {
                std::fprintf(stderr, "tallyport: cannot wait for the port: %s\n",
                             std::strerror(errno));
                return;
            }
            if (n > 0 && !TakeEvents(waits, closeFd, port, broker)) return;
            schedule_.RunDue(Schedule::Now());
            PumpBroker(n > 0 && Readable(waits, broker));
        }
    }

    static bool Readable(const std::vector<pollfd>& waits, int fd) {
        for (const pollfd& w : waits) {
            if (w.fd == fd) return w.revents != 0;
        }
        return false;
    }

    // The publisher takes its connection's news when there is some, and
    // looks at what is due as often as it asks.
    void PumpBroker(bool readable) {
        if (!broker_) return;
        const Schedule::Ms now = Schedule::Now();
        if (!readable && now < NextPump()) return;
        broker_->Pump();
        lastPump_ = now;
    }

    // How long poll may wait for the schedule's next timed work, and the
    // publisher's next look.
    int TimeoutMs() const {
        Schedule::Ms due = schedule_.NextDue();
        if (broker_ && (due == Schedule::kNever || NextPump() < due)) due = NextPump();
        if (due == Schedule::kNever) return -1;
        return static_cast<int>(std::clamp<Schedule::Ms>(due - Schedule::Now(), 0, 60000));
    }

    // Asked anew each time: a line the station just wrote may wait for its
    // signature, and the publisher for its next look.
    Schedule::Ms NextPump() const { return lastPump_ + broker_->PumpWithinMs(); }

    // Hands what became readable to the schedule; false on a close signal.
    bool TakeEvents(const std::vector<pollfd>& waits, int closeFd, int port, int broker) {
        bool device = false;
        for (const pollfd& w : waits) {
            if (w.revents == 0 || w.fd == broker) continue;
            if (w.fd == closeFd) {
                platform::DrainCloseSignals();
                return false;
            }
            if (w.fd == askFd_) {
                platform::DrainAskSignals();
                schedule_.Poll(Schedule::Now());
            } else if (w.fd == port) {
                schedule_.PortReadable(Schedule::Now());
            } else {
                device = true;
            }
        }
        if (device) schedule_.DeviceEvent(Schedule::Now());
        return true;
    }

    // There is no one to show a box to: everything goes to stderr, and the
    // station's description opens its log.
    void Tell(const Report& report) override {
        if (report.kind == Report::Kind::kStarted) {
            std::fprintf(
                stderr, "tallyport: %s\n",
                DescribeStation(station_.Slot(), station_.Port(), station_.Model()).c_str());
            return;
        }
        WriteReport(report, stderr);
    }
    void RecordsHeld() override { schedule_.RetryHeldRecords(Schedule::Now()); }

    const StationPaths paths_;
    Journal journal_;
    Station station_;
    int askFd_ = -1;  // SIGUSR1: ask the instrument now
    StdoutOutlet stdout_;
    Schedule schedule_{station_};
    std::unique_ptr<BrokerPublisher> broker_;
    Schedule::Ms lastPump_ = 0;
};

}  // namespace

int RunHeadless(int slot) {
    HeadlessStation station;
    return station.Run(slot);
}

}  // namespace tallyport
