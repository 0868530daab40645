#include "app/headless_station.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/broker_hookup.h"
#include "app/line_ends.h"
#include "app/reports.h"
#include "app/station_driver.h"
#include "core/record_batch.h"
#include "core/station.h"
#include "platform/stream_out.h"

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
    HeadlessStation() : station_(*this, WallClock(), UserStationPaths()) {
        station_.AddOutlet(stdout_);
    }

    int Run(int slot) {
        OnCloseSignals(&driver_, [] { QCoreApplication::exit(0); });
        broker_.Start();
        if (!station_.Start(slot > 0 ? slot - 1 : Station::kAnySlot)) {
            return station_.ExitStatus() != 0 ? station_.ExitStatus() : 1;
        }
        driver_.WatchPort();
        QCoreApplication::exec();
        // The close command writes what this station owns; the window keys
        // are not its own.
        driver_.Stop();
        station_.Close(true);
        broker_.Close();
        stdout_.Drain(kFinalDrainMs);
        return station_.ExitStatus();
    }

private:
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
    void RecordsHeld() override { driver_.RetryHeldRecords(); }

    Station station_;
    StdoutOutlet stdout_;
    StationDriver driver_{station_};
    BrokerHookup broker_{station_, *this, UserStationPaths()};
};

}  // namespace

int RunHeadless(char* programName, int slot) {
    int argc = 1;
    char* argv[] = {programName, nullptr};
    QCoreApplication app(argc, argv);
    HeadlessStation station;
    return station.Run(slot);
}

}  // namespace tallyport
