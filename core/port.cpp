// The station's serial port: opening it with its model's line settings, and
// everything the window does with it.
#include <algorithm>
#include <cerrno>

#include "core/station.h"
#include "platform/devices.h"
#include "serial/serial.h"

namespace tallyport {
namespace {

struct LineSettings {
    std::uint32_t baud;
    std::uint8_t dataBits;
    std::uint8_t stopBits;
};

// Models 4 and 5 use one stop bit and model 4 seven data bits; model 9 runs
// at 115200. Every other index, inside the table or not, gets 9600 8N2.
LineSettings LineSettingsFor(int model) {
    if (model == 4) return {9600, 7, kOneStopBit};
    if (model == 5) return {9600, 8, kOneStopBit};
    if (model == 9) return {115200, 8, kTwoStopBits};
    return {9600, 8, kTwoStopBits};
}

// The device and the system's reason, and for a refused permission what
// gives it: membership of the group that owns the device.
std::string OpenFailureDetail() {
    const ComError& error = ComLastError();
    std::string detail = error.Text();
    if (error.code == EACCES || error.code == EPERM) {
        const std::string group = platform::DeviceGroup(error.device);
        if (!group.empty()) {
            detail += " (the user must be in the group \"" + group +
                      "\" that owns the device: sudo adduser $USER " + group +
                      ", then log in again)";
        }
    }
    return detail;
}

}  // namespace

std::int16_t Station::OpenPortForModel() {
    const LineSettings line = LineSettingsFor(m_modelNo[m_slot]);
    const auto port = static_cast<std::int16_t>(m_portNo[m_slot]);
    const std::int16_t status = ComOpen(port, line.baud, kNoParity, line.dataBits, line.stopBits);
    portOwned_ = ComDescriptor() >= 0;
    if (status == kComOk) {
        ComPurgeRx();
    } else {
        Tell("ポートが開けません", OpenFailureDetail());
    }
    return status;
}

std::int16_t Station::ReopenPort() {
    ComClose();
    return OpenPortForModel();
}

void Station::ClosePort() {
    ComClose();
    portOwned_ = false;
}

int Station::PortDescriptor() const {
    return ComDescriptor();
}

std::uint32_t Station::PortBytesWaiting() {
    return ComInCount();
}

bool Station::PortHungUp() {
    return ComHungUp();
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
