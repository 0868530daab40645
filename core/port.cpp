// The station's serial port through its whole life: opened with the model's
// line settings, read by the pump, lost when the adapter is pulled out or
// its link goes, watched until it returns, and given back at the end.
//
// Lost and returned. A port that hangs up (read gives nothing for ever, poll
// says POLLHUP) or whose link no longer leads to the device that was opened
// is let go at the next moment nothing waits to be read: the partial line
// is dropped, a running capture ends as its idle second would end it, and
// the station waits for the device, keeping its slot, its choices and its
// window. It waits on the events of a DeviceWatch, or checks once a second
// where those cannot see everything, and reopens the port as soon as the
// same link (or the same /dev/ttyS device) leads to a device again. A port
// that fails to open at start or on a choice is watched the same way, so
// an adapter plugged in later starts logging without a click. The host is
// told of the loss and the return; PortLost says which it is now.
//
// A pseudo-terminal is the exception: one that was lost never returns, and
// its number passes to the next terminal anyone opens, a login's as well as
// a simulator's. So after losing one the station reopens only once a link
// on the way to it has been re-pointed or made anew (a simulator restarted
// makes its link again), and it looks once a second, since neither a link
// outside the ports folder nor a pseudo-terminal's node is announced.
#include <algorithm>

#include "core/station.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/slots.h"
#include "serial/serial.h"

namespace tallyport {
namespace {

// How often a lost port is looked for where no event would tell.
constexpr int kPortCheckMs = 1000;

}  // namespace

void Station::TellPort(Report::Kind kind) {
    Report r{kind};
    r.number = Port();
    host_.Tell(r);
}

PortResult Station::OpenPort() {
    const int port = Port();
    // Watched before the open, not after: a link made between a failed
    // open and the start of the watch would wake no one.
    if (port >= 1) watch_.Watch(platform::PortsDir(), "COM" + std::to_string(port));
    linkSeen_ = port >= 1 && platform::PortDevicePath(port) == platform::PortLinkPath(port);
    const PortResult result = OpenPortQuietly();
    portLost_ = !portOwned_;
    if (result != PortResult::kOpened) {
        const platform::Failure& error = port_.ComLastError();
        Report r{Report::Kind::kPortUnopened};
        r.subject = error.object;
        r.reason = error.Reason();
        r.code = error.code;
        r.number = port;
        host_.Tell(r);
    }
    return result;
}

// Opens the port with the model's line settings and drops what arrived
// before. Nothing is told: the callers decide who is.
PortResult Station::OpenPortQuietly() {
    const LineSettings line = LineSettingsFor(Model());
    const auto port = static_cast<std::int16_t>(Port());
    // Taken before the open: a change after it must show as a change.
    linkChanged_ = watch_.TakeLinkChanges() || linkChanged_;
    const std::string stamp = platform::LinkStamp(WatchedPath());
    const ComResult result =
        port_.ComOpen(port, line.baud, kNoParity, line.dataBits, line.stopBits);
    portOwned_ = port_.ComDescriptor() >= 0;
    device_ = platform::DeviceOf(port_.ComDescriptor());
    if (portOwned_) {
        NoteMapping();
        platform::NoteSlotUse(slotMarker_, Port(), platform::ResolvedPath(WatchedPath()));
        linkStamp_ = stamp;
        linkChanged_ = false;
        ptyLost_ = false;
    } else if (platform::LeadsToAnotherPseudoTerminal(WatchedPath())) {
        // A link left by a simulator killed before this station started:
        // the number it names is no more ours than a lost one's.
        linkStamp_ = stamp;
        linkChanged_ = false;
        ptyLost_ = true;
    }
    deviceGone_ = false;
    reader_.Reset();
    if (result != ComResult::kOk) return PortResult::kFailed;
    port_.ComPurgeRx();
    return PortResult::kOpened;
}

void Station::ReleasePort() {
    if (portOwned_) platform::NoteSlotUse(slotMarker_, Port(), {});
    if (portOwned_) port_.ComClose();
    portOwned_ = false;
    device_ = 0;
}

PortResult Station::ReopenPort() {
    EndWakeUp();
    ReleasePort();
    SwitchJournal();
    const PortResult result = OpenPort();
    journal_.Flush();
    return result;
}

int Station::PortDescriptor() const {
    return portOwned_ ? port_.ComDescriptor() : -1;
}

std::uint32_t Station::BytesWaiting() {
    return port_.ComInCount();
}

std::vector<int> Station::WatchDescriptors() const {
    return watch_.Descriptors();
}

// A device that is there but would not open (held by another program,
// locked, not yet accessible) raises no event when that ends: it is tried
// again once a second, as where the watch cannot see everything.
int Station::WatchTimeoutMs() const {
    if (!portLost_) return -1;
    const bool refused = platform::DeviceAt(WatchedPath()) != 0;
    return watch_.NeedsPolling() || ptyLost_ || refused ? kPortCheckMs : -1;
}

// Where the port's device is looked for: the link it was opened through,
// once it had one, even while the link is missing; else what the port
// number names now.
std::string Station::WatchedPath() const {
    const int port = Port();
    return linkSeen_ ? platform::PortLinkPath(port) : platform::PortDevicePath(port);
}

bool Station::CheckPort() {
    const bool events = watch_.TakeEvents();
    if (portLost_) return TryReturn();
    if (events && portOwned_ && platform::DeviceAt(WatchedPath()) != device_) {
        // Let go of it once nothing waits to be read, as after a hang-up.
        deviceGone_ = true;
        return true;
    }
    return false;
}

bool Station::CheckPortLost() {
    if (!portOwned_) return false;
    if (!deviceGone_ && !port_.ComHungUp()) return false;
    LosePort(deviceGone_ ? Report::kLinkMoved : Report::kHungUp);
    // A re-pointed link leads to the next device at once.
    TryReturn();
    return true;
}

void Station::LosePort(Report::LossReason why) {
    Report r{Report::Kind::kPortLost};
    r.number = Port();
    r.code = why;
    host_.Tell(r);
    ptyLost_ = platform::IsPseudoTerminal(device_);
    if (why == Report::kLinkMoved) NoteMapping();
    EndWakeUp();
    ReleasePort();
    portLost_ = true;
    reader_.Reset();
    if (capture_ != CaptureState::kNone) EndCapture();
}

// A mapping changed while the station had the port (or waited for it) is
// noted once, whoever changed it.
void Station::NoteMapping() {
    const std::string now = platform::LinkTarget(platform::PortLinkPath(Port()));
    if (started_ && mappingPort_ == Port() && now != mapping_)
        journal_.Mapped(Port(), mapping_, now);
    mapping_ = now;
    mappingPort_ = Port();
}

bool Station::TryReturn() {
    if (platform::DeviceAt(WatchedPath()) == 0) return false;
    if (ptyLost_ && !LinkChangedSinceOpen()) return false;
    // Not openable yet (still being set up, held by someone else): the
    // next event or check tries again.
    if (OpenPortQuietly() != PortResult::kOpened && !portOwned_) return false;
    portLost_ = false;
    TellPort(Report::Kind::kPortBack);
    return true;
}

bool Station::LinkChangedSinceOpen() const {
    return linkChanged_ || watch_.LinkChanged() || platform::LinkStamp(WatchedPath()) != linkStamp_;
}

// The reply is shown at once, cut at a NUL as any shown text is; what does
// not fit stays for the pump.
void Station::SendTestCommand() {
    port_.ComWrite("1234", 4);
    const std::uint32_t waiting = port_.ComInCount();
    if (waiting == 0) return;
    char reply[255];
    const std::uint32_t got = port_.ComRead(
        reply, static_cast<std::int32_t>(std::min<std::uint32_t>(waiting, sizeof reply)));
    QueueText(std::string_view(reply, got), clock_.Now(), Shown::kAlways);
    EndWakeUp();
}

}  // namespace tallyport
