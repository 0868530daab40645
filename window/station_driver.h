// The station's schedule (core/schedule.h) on Qt's event loop, for the
// window: the port and the device watch waited on through socket notifiers,
// the schedule's next due time through one timer.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <vector>

#include "core/schedule.h"
#include "core/station.h"

class QSocketNotifier;

namespace tallyport {

class StationDriver : public QObject {
    Q_OBJECT

public:
    explicit StationDriver(Station& station, QObject* parent = nullptr);
    ~StationDriver() override;

    // Waits on the station's open port, if it has one; the first tick runs
    // at once, for what arrived while no one was waiting.
    void WatchPort();
    // Closes the port and opens it for the slot's current choice, watching
    // the new one.
    ComResult ReopenPort();
    // Sends the instrument its command now (F5, or SIGUSR1 from outside),
    // beside its interval.
    void Poll();
    // Stops every timer and watch: the station does no more work.
    void Stop();

    // Offers the records held for want of space to the disk again, until
    // none waits.
    void RetryHeldRecords();

    // No timer runs: the station sleeps until its port has bytes (when it
    // watches one) or until someone acts.
    bool IsSleeping() const { return schedule_.IsSleeping(); }
    bool IsWatchingPort() const;

signals:
    // The port was lost, or is back, or another was chosen.
    void portWatched();

private:
    // Makes the waits what the schedule now asks for.
    void Follow();
    void FollowPort();
    void FollowDevice();
    void DropPortNotifier();
    void DropDeviceNotifiers();

    Schedule schedule_;
    QTimer due_;
    QSocketNotifier* portNotifier_ = nullptr;
    unsigned portWatches_ = 0;  // the schedule's count the notifier was made for
    std::vector<int> deviceWatchFds_;
    std::vector<QSocketNotifier*> deviceNotifiers_;
};

// Calls `onClose` in the event loop when SIGTERM, SIGINT or SIGHUP arrives.
// False when the signals cannot be caught; they then end the program at once.
bool OnCloseSignals(QObject* owner, std::function<void()> onClose);

}  // namespace tallyport
