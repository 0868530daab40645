/*
 * Runs the schedule from Qt's event loop. Each timer tick, readable descriptor or outside call is
 * handed to the schedule with the current time, and Follow then sets the notifiers and the one
 * timer to what the schedule asks for next. A new entry point that changes the schedule must end
 * with Follow too, or the driver goes on waiting for the old state. OnCloseSignals stands apart
 * and only ties the close signals to a callback.
 */
#include "window/station_driver.h"

#include <QSocketNotifier>
#include <algorithm>
#include <utility>

#include "platform/ask_signal.h"
#include "platform/close_signals.h"

namespace tallyport {

StationDriver::StationDriver(Station& station, QObject* parent)
    : QObject(parent), schedule_(station) {
    // Fires once per start; Follow starts it again for the next due time.
    due_.setSingleShot(true);
    // The idle count of a capture relies on its 10 ms.
    due_.setTimerType(Qt::PreciseTimer);
    connect(&due_, &QTimer::timeout, this, [this] {
        schedule_.RunDue(Schedule::Now());
        Follow();
    });
    // SIGUSR1 asks the instrument, as F5 does, and would otherwise end the
    // window (its default action).
    const int ask = platform::AskSignalDescriptor();
    if (ask >= 0) {
        auto* notifier = new QSocketNotifier(ask, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            // Drained first, or the descriptor would stay readable and the notifier would fire
            // again for the same signal.
            platform::DrainAskSignals();
            Poll();
        });
    }
}

// The notifiers go before the station closes what they watch.
StationDriver::~StationDriver() {
    // Deleted at once rather than with deleteLater, which would leave them until after this object
    // is gone.
    delete portNotifier_;
    qDeleteAll(deviceNotifiers_);
}

void StationDriver::WatchPort() {
    schedule_.WatchPort(Schedule::Now());
    Follow();
}

ComResult StationDriver::ReopenPort() {
    // The notifier goes before the descriptor it watches closes.
    DropPortNotifier();
    const ComResult result = schedule_.ReopenPort(Schedule::Now());
    Follow();
    return result;
}

void StationDriver::Poll() {
    schedule_.Poll(Schedule::Now());
    Follow();
}

void StationDriver::Stop() {
    schedule_.Stop();
    Follow();
}

void StationDriver::RetryHeldRecords() {
    schedule_.RetryHeldRecords(Schedule::Now());
    Follow();
}

// Also false while a read is being handled, as the notifier is switched off until FollowPort sets
// it again.
bool StationDriver::IsWatchingPort() const {
    return portNotifier_ != nullptr && portNotifier_->isEnabled();
}

void StationDriver::Follow() {
    FollowPort();
    FollowDevice();
    const Schedule::Ms due = schedule_.NextDue();
    if (due == Schedule::kNever) {
        due_.stop();
    } else {
        // Due at 1500 with the clock at 1200 waits 300 ms. A time already past gives 0, which
        // fires on the next pass of the event loop.
        const Schedule::Ms wait = std::max<Schedule::Ms>(0, due - Schedule::Now());
        // QTimer takes an int. A longer wait is cut to its largest value, and the early tick
        // simply works out the rest anew.
        due_.start(static_cast<int>(std::min<Schedule::Ms>(wait, INT32_MAX)));
    }
}

void StationDriver::FollowPort() {
    // The count is compared, not the descriptor, since the system may give a newly opened port the
    // number of the closed one.
    const bool anew = schedule_.PortWatches() != portWatches_;
    if (anew || schedule_.WatchedPort() < 0) DropPortNotifier();
    if (anew) {
        portWatches_ = schedule_.PortWatches();
        const int fd = schedule_.WatchedPort();
        if (fd >= 0) {
            portNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(portNotifier_, &QSocketNotifier::activated, this, [this] {
                // A notifier keeps firing while bytes wait unread, so it rests until the schedule
                // has dealt with them; Follow turns it on again if the port is still to be
                // watched.
                portNotifier_->setEnabled(false);
                schedule_.PortReadable(Schedule::Now());
                Follow();
            });
        }
    }
    if (portNotifier_ != nullptr) portNotifier_->setEnabled(schedule_.IsWatchingPort());
    // Sent once the notifier is in its new state, so a receiver can ask IsWatchingPort.
    if (anew) emit portWatched();
}

void StationDriver::FollowDevice() {
    if (schedule_.DeviceDescriptors() == deviceWatchFds_) return;
    // This clears deviceWatchFds_ too, so the new list is stored after it.
    DropDeviceNotifiers();
    deviceWatchFds_ = schedule_.DeviceDescriptors();
    for (const int fd : deviceWatchFds_) {
        auto* n = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(n, &QSocketNotifier::activated, this, [this] {
            schedule_.DeviceEvent(Schedule::Now());
            Follow();
        });
        deviceNotifiers_.push_back(n);
    }
}

// It may be the notifier whose signal is being handled, so it goes later.
void StationDriver::DropPortNotifier() {
    if (portNotifier_ == nullptr) return;
    // Switched off now, so it cannot fire between here and its deletion.
    portNotifier_->setEnabled(false);
    portNotifier_->deleteLater();
    portNotifier_ = nullptr;
}

void StationDriver::DropDeviceNotifiers() {
    for (QSocketNotifier* n : deviceNotifiers_) {
        n->setEnabled(false);
        n->deleteLater();
    }
    deviceNotifiers_.clear();
    deviceWatchFds_.clear();
}

bool OnCloseSignals(QObject* owner, std::function<void()> onClose) {
    const int fd = platform::CloseSignalDescriptor();
    if (fd < 0) return false;
    // The owner is the notifier's parent and the connection's context, so the callback is not
    // called once the owner is gone.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [onClose = std::move(onClose)] {
        platform::DrainCloseSignals();
        onClose();
    });
    return true;
}

}  // namespace tallyport
