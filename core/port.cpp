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
// an adapter plugged in later starts logging without a click. None of this
// shows a box; PortLost tells the window, and stderr tells a log.
//
// A pseudo-terminal is the exception: one that was lost never returns, and
// its number passes to the next terminal anyone opens, a login's as well as
// a simulator's. So after losing one the station reopens only once a link
// on the way to it has been re-pointed or made anew (a simulator restarted
// makes its link again), and it looks once a second, since neither a link
// outside the ports folder nor a pseudo-terminal's node is announced.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/station.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "serial/serial.h"

namespace tallyport {
namespace {

// How often a lost port is looked for where no event would tell.
constexpr int kPortCheckMs = 1000;

// What would let this user open a device it may not: membership of the
// group that owns it, where that group may read and write it and is not
// root (joining root's group would give away far more than the port); else
// only who owns it, for whoever looks after the machine.
std::string AccessAdvice(const std::string& device) {
    const platform::DeviceOwners owners = platform::OwnersOf(device);
    if (!owners.found) return {};
    if (owners.groupMayUse && !owners.groupIsRoot) {
        return " (the user must be in the group \"" + owners.group +
               "\" that owns the device: sudo adduser $USER " + owners.group +
               ", then log in again)";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", owners.mode);
    return " (the device is not accessible to this user: it belongs to the user \"" + owners.user +
           "\" and the group \"" + owners.group + "\", mode " + mode + ")";
}

// The device and the system's reason, and for a refused permission what
// would give it.
std::string OpenFailureDetail() {
    const ComError& error = ComLastError();
    std::string detail = error.Text();
    if (error.code == EACCES || error.code == EPERM) detail += AccessAdvice(error.device);
    return detail;
}

}  // namespace

std::int16_t Station::OpenPortForModel() {
    const int port = m_portNo[m_slot];
    // Watched before the open, not after: a link made between a failed
    // open and the start of the watch would wake no one.
    if (port >= 1) watch_.Watch(platform::PortsDir(), "COM" + std::to_string(port));
    linkSeen_ = port >= 1 && platform::PortDevicePath(port) == platform::PortLinkPath(port);
    const std::int16_t status = OpenPort();
    portLost_ = !portOwned_;
    if (status != kComOk) Tell("ポートが開けません", OpenFailureDetail());
    return status;
}

// Opens the port with the model's line settings and drops what arrived
// before. No message: the callers decide who is told.
std::int16_t Station::OpenPort() {
    const LineSettings line = LineSettingsFor(m_modelNo[m_slot]);
    const auto port = static_cast<std::int16_t>(m_portNo[m_slot]);
    // Taken before the open: a change after it must show as a change.
    linkChanged_ = watch_.TakeLinkChanges() || linkChanged_;
    const std::string stamp = platform::LinkStamp(WatchedPath());
    const std::int16_t status = ComOpen(port, line.baud, kNoParity, line.dataBits, line.stopBits);
    portOwned_ = ComDescriptor() >= 0;
    device_ = platform::DeviceOf(ComDescriptor());
    if (portOwned_) {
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
    if (status == kComOk) ComPurgeRx();
    return status;
}

void Station::ReleasePort() {
    ComClose();
    portOwned_ = false;
    device_ = 0;
}

std::int16_t Station::ReopenPort() {
    ReleasePort();
    return OpenPortForModel();
}

void Station::ClosePort() {
    ReleasePort();
    watch_.Stop();
    portLost_ = false;  // nothing is waited for any more
}

int Station::PortDescriptor() const {
    return portOwned_ ? ComDescriptor() : -1;
}

std::uint32_t Station::PortBytesWaiting() {
    return ComInCount();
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
    const int port = m_portNo[m_slot];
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
    if (!deviceGone_ && !ComHungUp()) return false;
    LosePort(deviceGone_ ? "its link no longer leads to it" : "hung up");
    // A re-pointed link leads to the next device at once.
    TryReturn();
    return true;
}

void Station::LosePort(const char* why) {
    std::fprintf(stderr, "tallyport: COM%02d lost (%s); waiting for it to return\n",
                 m_portNo[m_slot], why);
    ptyLost_ = platform::IsPseudoTerminal(device_);
    ReleasePort();
    portLost_ = true;
    g_rxIndex = 0;
    discarding_ = false;
    if (m_captureState != kCaptureNone) EndCapture();
}

bool Station::TryReturn() {
    if (platform::DeviceAt(WatchedPath()) == 0) return false;
    if (ptyLost_ && !LinkChangedSinceOpen()) return false;
    // Not openable yet (still being set up, held by someone else): the
    // next event or check tries again.
    if (OpenPort() != kComOk && !portOwned_) return false;
    portLost_ = false;
    std::fprintf(stderr, "tallyport: COM%02d back\n", m_portNo[m_slot]);
    return true;
}

bool Station::LinkChangedSinceOpen() const {
    return linkChanged_ || watch_.LinkChanged() || platform::LinkStamp(WatchedPath()) != linkStamp_;
}

void Station::SendTestCommand() {
    ComWrite("1234", 4);
    const std::uint32_t waiting = ComInCount();
    if (waiting == 0) return;
    // The reply shows past the pump; what does not fit stays for it.
    char reply[256];
    const std::uint32_t got = ComRead(
        reply, static_cast<std::int32_t>(std::min<std::uint32_t>(waiting, sizeof reply - 1)));
    reply[got] = '\0';
    host_.AppendToLog(reply);
}

}  // namespace tallyport
