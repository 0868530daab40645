#include "app/station_driver.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include "core/station.h"
#include "platform/close_signals.h"

namespace tallyport {

StationDriver::StationDriver(Station& station, QObject* parent)
    : QObject(parent), station_(station) {
    timer1_.setSingleShot(true);
    connect(&timer1_, &QTimer::timeout, this, &StationDriver::Timer1Tick);
    timer2_.setTimerType(Qt::PreciseTimer);
    timer2_.setInterval(10);
    connect(&timer2_, &QTimer::timeout, this, &StationDriver::Timer2Tick);
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (!retryHook_ || !retryHook_()) retry_.stop();
    });
}

// The notifier goes before the station closes what it watches.
StationDriver::~StationDriver() {
    delete portNotifier_;
}

void StationDriver::WatchPort() {
    UnwatchPort();
    const int fd = station_.PortDescriptor();
    if (fd >= 0) {
        portNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        portNotifier_->setEnabled(false);
        connect(portNotifier_, &QSocketNotifier::activated, this, &StationDriver::OnPortReadable);
    }
    timer1_.start(0);
}

// It may be the notifier whose signal is being handled, so it goes later.
void StationDriver::UnwatchPort() {
    if (portNotifier_ == nullptr) return;
    portNotifier_->setEnabled(false);
    portNotifier_->deleteLater();
    portNotifier_ = nullptr;
}

std::int16_t StationDriver::ReopenPort() {
    UnwatchPort();
    const std::int16_t status = station_.ReopenPort();
    WatchPort();
    return status;
}

void StationDriver::Stop() {
    UnwatchPort();
    timer1_.stop();
    timer2_.stop();
    retry_.stop();
}

void StationDriver::RetryWhile(std::function<bool()> retry) {
    retryHook_ = std::move(retry);
    if (!retry_.isActive()) retry_.start();
}

bool StationDriver::IsSleeping() const {
    return !timer1_.isActive() && !timer2_.isActive();
}

bool StationDriver::IsWatchingPort() const {
    return portNotifier_ != nullptr && portNotifier_->isEnabled();
}

void StationDriver::OnPortReadable() {
    portNotifier_->setEnabled(false);
    Timer1Tick();
}

// Ticks back to back while bytes wait, up to a slice.
void StationDriver::Timer1Tick() {
    const bool tookBytes = station_.PortBytesWaiting() > 0;
    QElapsedTimer run;
    run.start();
    do {
        station_.OnTimer(1);
    } while (station_.PortBytesWaiting() > 0 && !run.hasExpired(kSliceMs));
    AfterTick(tookBytes);
}

void StationDriver::Timer2Tick() {
    station_.OnTimer(2);
    Timer1Tick();
}

// Chooses what wakes the station next.
void StationDriver::AfterTick(bool tookBytes) {
    if (station_.m_captureState != 0) {
        if (!timer2_.isActive()) timer2_.start();
    } else {
        timer2_.stop();
    }
    if (tookBytes && afterWork_) afterWork_();
    if (station_.PortBytesWaiting() > 0) {
        timer1_.start(0);
    } else if (tookBytes) {
        timer1_.start(kRestMs);
    } else {
        timer1_.stop();
    }
    // Only a station with no tick to come sleeps on its port. A hung-up port
    // reads as readable for ever; it stays quiet until the port is chosen
    // again.
    if (portNotifier_ != nullptr) {
        portNotifier_->setEnabled(!timer1_.isActive() && !station_.PortHungUp());
    }
}

bool OnCloseSignals(QObject* owner, std::function<void()> onClose) {
    const int fd = platform::CloseSignalDescriptor();
    if (fd < 0) return false;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [onClose = std::move(onClose)] {
        platform::DrainCloseSignals();
        onClose();
    });
    return true;
}

}  // namespace tallyport
