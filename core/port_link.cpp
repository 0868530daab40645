// The station's serial port through its whole life: opened with the model's
// line settings, read by the pump, asked for readings, lost when the adapter
// is pulled out or its link goes, watched until it returns, and given back
// at the end.
//
// Asking the instrument: a command is written to the port whole, and never
// on top of one still waiting to go out, so a stalled line cannot make the
// queue grow without end.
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
#include "core/port_link.h"

#include <algorithm>

#include "core/models.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/slots.h"
#include "serial/serial.h"

namespace tallyport {
namespace {

// How often a lost port is looked for where no event would tell.
constexpr int kPortCheckMs = 1000;

}  // namespace

ComResult PortLink::Open() {
    const int port = choice_.Port();
    // Watched before the open, not after: a link made between a failed
    // open and the start of the watch would wake no one.
    if (port >= 1) watch_.Watch(platform::PortsDir(), "COM" + std::to_string(port));
    linkSeen_ = port >= 1 && platform::PortDevicePath(port) == platform::PortLinkPath(port);
    const ComResult result = OpenQuietly();
    lost_ = !owned_;
    if (result != ComResult::kOk) {
        Report r{Report::Kind::kPortUnopened};
        r.failure = LastError();
        r.number = port;
        host_.Tell(r);
    }
    return result;
}

ComResult PortLink::OpenQuietly() {
    const LineSettings line = LineSettingsFor(choice_.Model());
    const auto port = static_cast<std::int16_t>(choice_.Port());
    // Taken before the open: a change after it must show as a change.
    linkChanged_ = watch_.TakeLinkChanges() || linkChanged_;
    const std::string stamp = platform::LinkStamp(WatchedPath());
    const ComResult result =
        port_.ComOpen(port, line.baud, kNoParity, line.dataBits, line.stopBits);
    owned_ = port_.ComDescriptor() >= 0;
    device_ = platform::DeviceOf(port_.ComDescriptor());
    if (owned_) {
        NoteMapping();
        platform::NoteSlotUse(slotMarker_, choice_.Port(), platform::ResolvedPath(WatchedPath()));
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
    if (result == ComResult::kOk) port_.ComPurgeRx();
    return result;
}

void PortLink::Release() {
    if (owned_) platform::NoteSlotUse(slotMarker_, choice_.Port(), {});
    if (owned_) port_.ComClose();
    owned_ = false;
    device_ = 0;
}

void PortLink::Stop() {
    Release();
    watch_.Stop();
    lost_ = false;
}

int PortLink::Descriptor() const {
    return owned_ ? port_.ComDescriptor() : -1;
}

std::uint32_t PortLink::BytesWaiting() {
    return port_.ComInCount();
}

std::uint32_t PortLink::Peek(const unsigned char** bytes) {
    return port_.ComPeek(bytes);
}

void PortLink::Skip(std::uint32_t count) {
    port_.ComSkip(count);
}

void PortLink::Poll() {
    const std::string& command = choice_.Own().pollCommand;
    if (!owned_ || command.empty()) return;
    const SendResult sent =
        port_.ComSendWhole(command.data(), static_cast<std::int32_t>(command.size()));
    if (sent == SendResult::kSent) {
        ++polled_;
    } else {
        ++skipped_;
    }
}

void PortLink::JournalPolls() {
    journal_.Polled(polled_, skipped_);
    polled_ = skipped_ = 0;
}

// The reply is read at once; what does not fit stays for the pump.
std::uint32_t PortLink::SendTestCommand(char* reply, std::uint32_t size) {
    port_.ComWrite("1234", 4);
    const std::uint32_t waiting = port_.ComInCount();
    if (waiting == 0) return 0;
    return port_.ComRead(reply, static_cast<std::int32_t>(std::min(waiting, size)));
}

// A device that is there but would not open (held by another program,
// locked, not yet accessible) raises no event when that ends: it is tried
// again once a second, as where the watch cannot see everything.
int PortLink::WatchTimeoutMs() const {
    if (!lost_) return -1;
    const bool refused = platform::DeviceAt(WatchedPath()) != 0;
    return watch_.NeedsPolling() || ptyLost_ || refused ? kPortCheckMs : -1;
}

// Where the port's device is looked for: the link it was opened through,
// once it had one, even while the link is missing; else what the port
// number names now.
std::string PortLink::WatchedPath() const {
    const int port = choice_.Port();
    return linkSeen_ ? platform::PortLinkPath(port) : platform::PortDevicePath(port);
}

bool PortLink::TakeEventsForOpen() {
    const bool events = watch_.TakeEvents();
    if (events && owned_ && platform::DeviceAt(WatchedPath()) != device_) {
        deviceGone_ = true;
        return true;
    }
    return false;
}

bool PortLink::ToBeLost(Report::LossReason& why) const {
    if (!owned_) return false;
    if (!deviceGone_ && !port_.ComHungUp()) return false;
    why = deviceGone_ ? Report::kLinkMoved : Report::kHungUp;
    return true;
}

void PortLink::Lose(Report::LossReason why) {
    Report r{Report::Kind::kPortLost};
    r.number = choice_.Port();
    r.code = why;
    host_.Tell(r);
    ptyLost_ = platform::IsPseudoTerminal(device_);
    if (why == Report::kLinkMoved) NoteMapping();
}

void PortLink::LetGo() {
    Release();
    lost_ = true;
}

// A mapping changed while the station had the port (or waited for it) is
// noted once, whoever changed it.
void PortLink::NoteMapping() {
    const int port = choice_.Port();
    const std::string now = platform::LinkTarget(platform::PortLinkPath(port));
    if (noting_ && mappingPort_ == port && now != mapping_) journal_.Mapped(port, mapping_, now);
    mapping_ = now;
    mappingPort_ = port;
}

PortLink::Return PortLink::TryReturn() {
    if (platform::DeviceAt(WatchedPath()) == 0) return Return::kAbsent;
    if (ptyLost_ && !LinkChangedSinceOpen()) return Return::kAbsent;
    // Not openable yet (still being set up, held by someone else): the
    // next event or check tries again.
    if (OpenQuietly() != ComResult::kOk && !owned_) return Return::kRefused;
    lost_ = false;
    Report r{Report::Kind::kPortBack};
    r.number = choice_.Port();
    host_.Tell(r);
    return Return::kBack;
}

bool PortLink::LinkChangedSinceOpen() const {
    return linkChanged_ || watch_.LinkChanged() || platform::LinkStamp(WatchedPath()) != linkStamp_;
}

}  // namespace tallyport
