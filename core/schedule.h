// When the station works: the one schedule that the window and the station
// without a window both run on, whatever event loop waits for them.
//
// The station wakes only for work. With nothing waiting and no capture
// running it sleeps on its port's descriptor, with no timer at all. Bytes
// arriving wake it, and the wake-up takes everything that waits: receive
// ticks follow one another at once, one screened line each, for up to a
// slice of a few milliseconds, after which the event loop has its turn (a
// window's lists, a close) before the next slice. Once the port is empty
// the station rests before it looks again, so an instrument sending line
// after line wakes it 10 times a second, as often as the pane is drawn, not
// once a line, and a line that comes alone is taken at once; when it then
// finds nothing, it sleeps on the descriptor again. While a capture runs,
// an idle tick comes every 10 ms and a receive tick follows each, so the
// idle check sees every count it would see with a tick every millisecond.
//
// A port that is lost (unplugged, hung up, its link gone) is let go once
// nothing waits to be read, and waited for on what the station names (udev,
// the ports folder, or a check once a second) until its device returns.
//
// An instrument that answers only when asked is sent its command when the
// port opens and then at its interval, as timed work like any other; with
// no command or no interval set, nothing is due for it.
//
// At the end of every wake-up the station hands what it took to its outlets
// in one batch: one write per record file, one append to the pane.
//
// The schedule keeps no timer of its own: it says what to wait on (the
// port, the device watch) and when it is next due, and its driver calls it
// back when one of them comes. Times are a monotonic clock's milliseconds.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/station.h"

namespace tallyport {

class Schedule {
public:
    using Ms = std::int64_t;
    static constexpr Ms kNever = std::numeric_limits<Ms>::max();

    // The longest run of ticks before the event loop has its turn.
    static constexpr int kSliceMs = 4;
    // How long the station rests after taking bytes before it looks again.
    // A wake-up costs far more than a line; this is as often as the pane is
    // drawn, and at 115200 baud the kernel holds the 1 150 bytes meanwhile
    // with room to spare.
    static constexpr int kRestMs = 100;
    // How often an idle tick comes while a capture runs.
    static constexpr int kIdleMs = 10;
    // How often records held in memory are offered to the disk again.
    static constexpr int kRetryMs = 500;

    explicit Schedule(Station& station) : station_(station) {}

    // The monotonic clock the schedule's times are read on.
    static Ms Now();

    // Waits on the station's open port, if it has one; the first tick is
    // due at once, for what arrived while no one was waiting.
    void WatchPort(Ms now);
    // Stops waiting on the port, before its descriptor closes.
    void UnwatchPort();
    // Closes the port and opens it for the slot's current choice, watching
    // the new one.
    ComResult ReopenPort(Ms now);
    // Nothing is due any more and nothing waited on: the station does no
    // more work.
    void Stop();
    // Offers the records held for want of space to the disk again every
    // kRetryMs from now on, until none waits.
    void RetryHeldRecords(Ms now);

    // --- What to wait on ------------------------------------------------------
    // The port's descriptor while the station sleeps on it, else -1.
    int PortToWait() const { return portEnabled_ ? portFd_ : -1; }
    // The port's descriptor while it is watched at all (asleep or not).
    int WatchedPort() const { return portFd_; }
    // What tells that the port's device may have come or gone.
    const std::vector<int>& DeviceDescriptors() const { return deviceFds_; }
    // When the next timed work is due; kNever when none is.
    Ms NextDue() const;
    // Counts the times the port was watched anew (opened, lost, back, or
    // another chosen): a driver's waits for it are to be made again.
    unsigned PortWatches() const { return portWatches_; }

    // --- What came --------------------------------------------------------------
    // The port's descriptor is readable (or hung up).
    void PortReadable(Ms now);
    // A device watch descriptor is readable.
    void DeviceEvent(Ms now);
    // Does whatever timed work is due by `now`.
    void RunDue(Ms now);
    // The operator asks the instrument now (F5, SIGUSR1), beside its
    // interval.
    void Poll(Ms now);

    // No tick is to come: the station sleeps until its port has bytes (when
    // it watches one) or until someone acts.
    bool IsSleeping() const { return receiveDue_ == kNever && idleDue_ == kNever; }
    bool IsWatchingPort() const { return PortToWait() >= 0; }

private:
    void WatchDevice(Ms now);
    void ReceiveTicks(Ms now);
    void AfterTicks(bool tookBytes, Ms now);
    void StartPolling(Ms now);
    void PollNow();

    Station& station_;
    int portFd_ = -1;
    bool portEnabled_ = false;  // the station sleeps on the port
    std::vector<int> deviceFds_;
    unsigned portWatches_ = 0;
    Ms receiveDue_ = kNever;  // the next tick: at once while bytes wait, after a rest after
    Ms idleDue_ = kNever;     // the idle count, while a capture runs
    Ms retryDue_ = kNever;
    Ms deviceCheckDue_ = kNever;  // looks for a lost port where no event would tell
    Ms pollDue_ = kNever;         // asks the instrument, while a command and interval are set
};

}  // namespace tallyport
