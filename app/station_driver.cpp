/*
 * Turns timer and descriptor events into calls on the station, and after each run of ticks decides
 * what causes the next one. A wake-up comes from the port's notifier, receive_ or idle_; all three
 * lead through ReceiveTicks to AfterTick, which either arms receive_ again or enables the
 * notifier. A second loop, WatchDevice and OnDeviceWatch, follows the port's device and goes back
 * to WatchPort when CheckPort reports true.
 */
#include "app/station_driver.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include "platform/close_signals.h"

namespace tallyport {

StationDriver::StationDriver(Station& station, QObject* parent)
    : QObject(parent), station_(station) {
    receive_.setSingleShot(true);
    connect(&receive_, &QTimer::timeout, this, &StationDriver::ReceiveTicks);
    idle_.setTimerType(Qt::PreciseTimer);
    idle_.setInterval(10);
    connect(&idle_, &QTimer::timeout, this, &StationDriver::IdleTick);
    deviceCheck_.setSingleShot(true);
    connect(&deviceCheck_, &QTimer::timeout, this, &StationDriver::OnDeviceWatch);
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] {
        station_.RetryHeld();
        if (station_.HeldRecordCount() == 0) retry_.stop();
    });
}

// The notifiers go before the station closes what they watch.
StationDriver::~StationDriver() {
    delete portNotifier_;
    qDeleteAll(deviceNotifiers_);
}

void StationDriver::WatchPort() {
    UnwatchPort();
    const int fd = station_.PortDescriptor();
    if (fd >= 0) {
        portNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        // Disabled until the first tick, started below with a zero delay, has run; AfterTick
        // enables it once receive_ is idle.
        portNotifier_->setEnabled(false);
        connect(portNotifier_, &QSocketNotifier::activated, this, &StationDriver::OnPortReadable);
    }
    WatchDevice();
    emit portWatched();
    receive_.start(0);
}

// Waits on what tells when the port's device may have come or gone.
void StationDriver::WatchDevice() {
    const std::vector<int> fds = station_.WatchDescriptors();
    // Notifiers are rebuilt only when the descriptors differ, so repeated checks keep the existing
    // ones.
    if (fds != deviceWatchFds_) {
        UnwatchDevice();
        for (const int fd : fds) {
            auto* n = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(n, &QSocketNotifier::activated, this, &StationDriver::OnDeviceWatch);
            deviceNotifiers_.push_back(n);
        }
        deviceWatchFds_ = fds;
    }
    const int ms = station_.WatchTimeoutMs();
    if (ms >= 0) {
        deviceCheck_.start(ms);
    } else {
        deviceCheck_.stop();
    }
}

void StationDriver::UnwatchDevice() {
    for (QSocketNotifier* n : deviceNotifiers_) {
        n->setEnabled(false);
        n->deleteLater();
    }
    deviceNotifiers_.clear();
    deviceWatchFds_.clear();
}

void StationDriver::OnDeviceWatch() {
    if (station_.CheckPort()) {
        WatchPort();
    } else {
        // deviceCheck_ is single-shot, so it has to be armed again after a check that changed
        // nothing.
        WatchDevice();
    }
}

// It may be the notifier whose signal is being handled, so it goes later.
void StationDriver::UnwatchPort() {
    if (portNotifier_ == nullptr) return;
    portNotifier_->setEnabled(false);
    portNotifier_->deleteLater();
    portNotifier_ = nullptr;
}

PortResult StationDriver::ReopenPort() {
    UnwatchPort();
    const PortResult result = station_.ReopenPort();
    // Runs whatever the result, so a port that failed to open still has its device watched.
    WatchPort();
    return result;
}

void StationDriver::Stop() {
    UnwatchPort();
    UnwatchDevice();
    receive_.stop();
    idle_.stop();
    deviceCheck_.stop();
    retry_.stop();
}

void StationDriver::RetryHeldRecords() {
    // Starting a running QTimer begins its interval anew, so repeated calls would keep putting the
    // retry off.
    if (!retry_.isActive()) retry_.start();
}

bool StationDriver::IsSleeping() const {
    return !receive_.isActive() && !idle_.isActive();
}

bool StationDriver::IsWatchingPort() const {
    return portNotifier_ != nullptr && portNotifier_->isEnabled();
}

void StationDriver::OnPortReadable() {
    // The notifier would fire again for as long as bytes stay unread, even during the rest.
    portNotifier_->setEnabled(false);
    ReceiveTicks();
}

// Ticks back to back while bytes wait, up to a slice.
void StationDriver::ReceiveTicks() {
    // Sampled before the loop empties the port. The loop ticks at least once even with nothing
    // waiting, which gives each idle tick its receive tick.
    const bool tookBytes = station_.BytesWaiting() > 0;
    QElapsedTimer run;
    run.start();
    do {
        station_.ReceiveTick();
    } while (station_.BytesWaiting() > 0 && !run.hasExpired(kSliceMs));
    AfterTick(tookBytes);
}

void StationDriver::IdleTick() {
    station_.IdleTick();
    ReceiveTicks();
}

// Chooses what wakes the station next.
void StationDriver::AfterTick(bool tookBytes) {
    if (station_.Capture() != CaptureState::kNone) {
        // Slices of about 4 ms can follow one another at once; restarting the 10 ms interval at
        // each would keep it from ever running out.
        if (!idle_.isActive()) idle_.start();
    } else {
        idle_.stop();
    }
    station_.EndWakeUp();
    if (station_.BytesWaiting() > 0) {
        receive_.start(0);
    } else if (tookBytes) {
        // A lone line taken at 0 ms leads to another look at 40 ms; that one finds nothing, takes
        // the last branch and enables the notifier.
        receive_.start(kRestMs);
    } else {
        receive_.stop();
        // A hung-up port would read as readable for ever: it is let go, and
        // watched for until it returns.
        if (station_.CheckPortLost()) {
            WatchPort();
            // WatchPort has replaced the notifier and scheduled a tick, whose own AfterTick
            // settles what follows.
            return;
        }
    }
    // Only a station with no tick to come sleeps on its port.
    if (portNotifier_ != nullptr) portNotifier_->setEnabled(!receive_.isActive());
}

bool OnCloseSignals(QObject* owner, std::function<void()> onClose) {
    const int fd = platform::CloseSignalDescriptor();
    if (fd < 0) return false;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [onClose = std::move(onClose)] {
        // Drained first, so the descriptor is no longer readable if onClose runs an event loop of
        // its own.
        platform::DrainCloseSignals();
        onClose();
    });
    return true;
}

}  // namespace tallyport
