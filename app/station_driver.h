// When the station works: the one schedule that the window and the station
// without a window both run on. Qt Core only, so it needs no display.
//
// The station wakes only for work. With nothing waiting and no capture
// running it sleeps on its port's descriptor, with no timer at all. Bytes
// arriving wake it, and the wake-up takes everything that waits: timer-1
// ticks follow one another at once, one screened line each, for up to a
// slice of a few milliseconds, after which the event loop has its turn (a
// window's lists, a close) before the next slice. Once the port is empty
// the station rests before it looks again, so an instrument sending line
// after line wakes it 25 times a second, not once a line, and a line that
// comes alone is taken at once; when it then finds nothing, it sleeps on the
// descriptor again. While a capture runs, timer 2 ticks every 10 ms and a
// timer-1 tick follows each, so the idle check sees every count it would see
// with a tick every millisecond.
//
// A port that is lost (unplugged, hung up, its link gone) is let go once
// nothing waits to be read, and waited for on what the station names (udev,
// the ports folder, or a check once a second) until its device returns.
//
// At the end of every wake-up the station hands what it took to its outlets
// in one batch: one write per record file, one append to the pane.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/station.h"

class QSocketNotifier;

namespace tallyport {

class StationDriver : public QObject {
    Q_OBJECT

public:
    // The longest run of ticks before the event loop has its turn.
    static constexpr int kSliceMs = 4;
    // How long the station rests after taking bytes before it looks again.
    // A wake-up costs far more than a line; this is below what anyone
    // notices in the pane, and at 115200 baud the kernel holds the 460
    // bytes meanwhile with room to spare.
    static constexpr int kRestMs = 40;
    // How often records held in memory are offered to the disk again.
    static constexpr int kRetryMs = 500;

    explicit StationDriver(Station& station, QObject* parent = nullptr);
    ~StationDriver() override;

    // Waits on the station's open port, if it has one; the first tick runs
    // at once, for what arrived while no one was waiting.
    void WatchPort();
    // Stops waiting on the port, before its descriptor closes.
    void UnwatchPort();
    // Closes the port and opens it for the slot's current choice, watching
    // the new one.
    PortResult ReopenPort();
    // Stops every timer and watch: the station does no more work.
    void Stop();

    // Offers the records held for want of space to the disk again every
    // kRetryMs from now on, until none waits.
    void RetryHeldRecords();

    // No timer runs: the station sleeps until its port has bytes (when it
    // watches one) or until someone acts.
    bool IsSleeping() const;
    bool IsWatchingPort() const;

signals:
    // The port was lost, or is back, or another was chosen.
    void portWatched();

private:
    void OnPortReadable();
    void ReceiveTicks();
    void IdleTick();
    void AfterTick(bool tookBytes);
    void WatchDevice();
    void UnwatchDevice();
    void OnDeviceWatch();

    Station& station_;
    QTimer receive_;  // the next tick: at once while bytes wait, after a rest once they are taken
    QTimer idle_;     // the idle count, while a capture runs
    QTimer retry_;
    QTimer deviceCheck_;  // looks for a lost port where no event would tell
    QSocketNotifier* portNotifier_ = nullptr;
    std::vector<int> deviceWatchFds_;
    std::vector<QSocketNotifier*> deviceNotifiers_;
};

// Calls `onClose` in the event loop when SIGTERM, SIGINT or SIGHUP arrives.
// False when the signals cannot be caught; they then end the program at once.
bool OnCloseSignals(QObject* owner, std::function<void()> onClose);

}  // namespace tallyport
