#include "app/headless_station.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/line_ends.h"
#include "app/station_driver.h"
#include "core/station.h"
#include "platform/stream_out.h"

namespace tallyport {
namespace {

// How long a reader of stdout gets, at the end, to take what still waits.
constexpr int kFinalDrainMs = 1000;

class HeadlessStation final : private StationHost, public Station {
public:
    HeadlessStation() : Station(*this, WallClock(), UserStationPaths()) {
        driver_.SetAfterWork([this] { FlushRecords(); });
    }

    int Run(int slot) {
        OnCloseSignals(&driver_, [] { QCoreApplication::exit(0); });
        LoadSettings();
        if (!(slot > 0 ? ClaimInstanceSlot(slot - 1) : ClaimInstanceSlot())) return 1;
        std::fprintf(stderr, "tallyport: %s\n", Description().c_str());
        OpenPortForModel();
        m_captureState = kCaptureNone;
        driver_.WatchPort();
        QCoreApplication::exec();
        Close();
        return ExitStatus();
    }

private:
    // What the close command writes of the settings this station owns; the
    // window keys are not its own.
    void Close() {
        driver_.Stop();
        WriteOwnSetting("COM No", m_portNo[m_slot]);
        WriteOwnSetting("MODEL No", m_modelNo[m_slot]);
        ReleaseInstanceSlot();
        ClosePort();
        CloseHeldRecords();
        out_.Drain(kFinalDrainMs);
    }

    void AppendToLog(const char* text) override {
        if (out_.Ended()) return;
        shown_.clear();
        AppendWithLfEnds(shown_, text, std::strlen(text));
        out_.Append(shown_.data(), shown_.size());
    }

    // Tell has put it on stderr already; there is no one to show a box to.
    void ShowMessage(const std::string&, const std::string&) override {}

    // The station tells a fault once for as long as it repeats.
    void ReportFileError(const std::string& path, const std::string& reason) override {
        std::fprintf(stderr, "tallyport: ファイル %s に書き込めません: %s\n", path.c_str(),
                     reason.c_str());
    }

    void RecordsHeld() override { driver_.RetryHeldRecords(); }

    // Hands stdout's writer what the wake-up filed, in one go.
    void FlushRecords() { out_.Flush(); }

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

    StationDriver driver_{*this};
    platform::StreamOut out_{STDOUT_FILENO, platform::StreamOut::kDefaultLimit, TellStdout};
    std::string shown_;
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
