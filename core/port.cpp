// Opening the station's port with its model's line settings.
#include "core/station.h"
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

}  // namespace

std::int16_t Station::OpenPortForModel() {
    const LineSettings line = LineSettingsFor(m_modelNo[m_slot]);
    const auto port = static_cast<std::int16_t>(m_portNo[m_slot]);
    const std::int16_t status = ComOpen(port, line.baud, kNoParity, line.dataBits, line.stopBits);
    if (status == 2) {
        ComPurgeRx();
    } else {
        host_.ShowMessage("ポートが開けません");
    }
    return status;
}

}  // namespace tallyport
