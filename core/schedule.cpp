#include "core/schedule.h"

#include <algorithm>
#include <chrono>

namespace tallyport {
namespace {

// A repeating time's next turn: one period on, or one period from now when
// the turns that were missed meanwhile are past.
Schedule::Ms NextTurn(Schedule::Ms due, int period, Schedule::Ms now) {
    const Schedule::Ms next = due + period;
    return next > now ? next : now + period;
}

}  // namespace

Schedule::Ms Schedule::Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Schedule::WatchPort(Ms now) {
    UnwatchPort();
    portFd_ = station_.PortDescriptor();
    ++portWatches_;
    WatchDevice(now);
    receiveDue_ = now;
    StartPolling(now);
}

// A port just opened is asked at once: a polled instrument says nothing
// until it is.
void Schedule::StartPolling(Ms now) {
    pollDue_ = kNever;
    if (portFd_ < 0 || station_.PollCommand().empty()) return;
    PollNow();
    if (station_.PollMs() > 0) pollDue_ = now + station_.PollMs();
}

// A poll is a wake-up of its own: its counts reach the journal with it.
void Schedule::PollNow() {
    station_.Poll();
    station_.EndWakeUp();
}

void Schedule::Poll(Ms) {
    if (portFd_ >= 0) PollNow();
}

void Schedule::UnwatchPort() {
    portFd_ = -1;
    portEnabled_ = false;
}

// Waits on what tells when the port's device may have come or gone.
void Schedule::WatchDevice(Ms now) {
    deviceFds_ = station_.WatchDescriptors();
    const int ms = station_.WatchTimeoutMs();
    deviceCheckDue_ = ms >= 0 ? now + ms : kNever;
}

ComResult Schedule::ReopenPort(Ms now) {
    UnwatchPort();
    const ComResult result = station_.ReopenPort();
    WatchPort(now);
    return result;
}

void Schedule::Stop() {
    UnwatchPort();
    deviceFds_.clear();
    receiveDue_ = idleDue_ = retryDue_ = deviceCheckDue_ = pollDue_ = kNever;
}

void Schedule::RetryHeldRecords(Ms now) {
    if (retryDue_ == kNever) retryDue_ = now + kRetryMs;
}

Schedule::Ms Schedule::NextDue() const {
    return std::min({receiveDue_, idleDue_, retryDue_, deviceCheckDue_, pollDue_});
}

void Schedule::PortReadable(Ms now) {
    if (!portEnabled_) return;
    portEnabled_ = false;
    ReceiveTicks(now);
}

void Schedule::DeviceEvent(Ms now) {
    if (station_.CheckPort()) {
        WatchPort(now);
    } else {
        WatchDevice(now);
    }
}

void Schedule::RunDue(Ms now) {
    if (deviceCheckDue_ <= now) DeviceEvent(now);
    if (pollDue_ <= now && portFd_ >= 0) {
        pollDue_ = NextTurn(pollDue_, station_.PollMs(), now);
        PollNow();
    }
    if (retryDue_ <= now) {
        station_.RetryHeld();
        retryDue_ = station_.HeldRecordCount() == 0 ? kNever : NextTurn(retryDue_, kRetryMs, now);
    }
    if (idleDue_ <= now) {
        idleDue_ = NextTurn(idleDue_, kIdleMs, now);
        station_.IdleTick();
        receiveDue_ = kNever;  // the idle tick's own receive tick stands for it
        ReceiveTicks(now);
    } else if (receiveDue_ <= now) {
        receiveDue_ = kNever;
        ReceiveTicks(now);
    }
}

// Ticks back to back while bytes wait, up to a slice.
void Schedule::ReceiveTicks(Ms now) {
    const bool tookBytes = station_.BytesWaiting() > 0;
    const Ms sliceEnd = now + kSliceMs;
    do {
        station_.ReceiveTick();
    } while (station_.BytesWaiting() > 0 && Now() <= sliceEnd && !station_.WakeUpFull());
    AfterTicks(tookBytes, now);
}

// Chooses what wakes the station next.
void Schedule::AfterTicks(bool tookBytes, Ms now) {
    if (station_.Capture() == CaptureState::kNone) {
        idleDue_ = kNever;
    } else if (idleDue_ == kNever) {
        idleDue_ = now + kIdleMs;
    }
    station_.EndWakeUp();
    if (station_.BytesWaiting() > 0) {
        receiveDue_ = now;
    } else if (tookBytes) {
        receiveDue_ = now + kRestMs;
    } else {
        receiveDue_ = kNever;
        // A hung-up port would read as readable for ever: it is let go, and
        // watched for until it returns.
        if (station_.CheckPortLost()) {
            WatchPort(now);
            return;
        }
    }
    // Only a station with no tick to come sleeps on its port.
    portEnabled_ = portFd_ >= 0 && receiveDue_ == kNever;
}

}  // namespace tallyport
