// Opening the station's port with its model's line settings.
#include "core/station.h"
#include "serial/serial.h"

namespace tallyport {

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
