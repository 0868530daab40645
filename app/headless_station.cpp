#include "app/headless_station.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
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
        if (out_.Append(shown_.data(), shown_.size())) return;
        if (dropped_++ == 0) {
            std::fprintf(stderr,
                         "tallyport: stdout is not being read; records are left out of it until "
                         "it is (the files keep them all)\n");
        }
    }

    // Tell has put it on stderr already; there is no one to show a box to.
    void ShowMessage(const std::string&, const std::string&) override {}

    // The station tells a fault once for as long as it repeats.
    void ReportFileError(const std::string& path, const std::string& reason) override {
        std::fprintf(stderr, "tallyport: ファイル %s に書き込めません: %s\n", path.c_str(),
                     reason.c_str());
    }

    void RecordsHeld() override { driver_.RetryHeldRecords(); }

    // Hands stdout what it takes now; the rest goes once its reader makes
    // room.
    void FlushRecords() {
        const bool done = out_.Flush();
        if (out_.Ended()) {
            if (!endTold_) {
                std::fprintf(stderr, "tallyport: stdout: %s; records go on to the files only\n",
                             out_.Reason().c_str());
            }
            endTold_ = true;
        } else if (done && dropped_ > 0) {
            std::fprintf(stderr, "tallyport: stdout is read again; %llu records were left out\n",
                         static_cast<unsigned long long>(dropped_));
            dropped_ = 0;
        }
        WaitForRoom(!done && !out_.Ended());
    }

    void WaitForRoom(bool wait) {
        if (outReady_ == nullptr && wait) {
            outReady_ = new QSocketNotifier(out_.Descriptor(), QSocketNotifier::Write, &driver_);
            QObject::connect(outReady_, &QSocketNotifier::activated, &driver_,
                             [this] { FlushRecords(); });
        }
        if (outReady_ != nullptr) outReady_->setEnabled(wait);
    }

    StationDriver driver_{*this};
    platform::StreamOut out_{STDOUT_FILENO};
    QSocketNotifier* outReady_ = nullptr;
    std::string shown_;
    unsigned long long dropped_ = 0;
    bool endTold_ = false;
};

}  // namespace

int RunHeadless(char* programName, int slot) {
    platform::OpenMissingStandardDescriptors();
    // A reader of stdout that goes away ends the output, not the station.
    ::signal(SIGPIPE, SIG_IGN);
    int argc = 1;
    char* argv[] = {programName, nullptr};
    QCoreApplication app(argc, argv);
    HeadlessStation station;
    return station.Run(slot);
}

}  // namespace tallyport
