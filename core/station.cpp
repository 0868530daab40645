/*
 * Builds a station on the caller's window, clock and folders, gives up its port at the end and
 * words what the operator reads.
 */
#include "core/station.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/models.h"
#include "platform/paths.h"
#include "platform/system_clock.h"

namespace tallyport {

std::uint16_t g_rxIndex = 0;

// Filled by position with three strings, so a swapped pair would still compile.
StationPaths UserStationPaths() {
    return {platform::DataRoot(), platform::ConfigDir(), platform::SlotDir()};
}

const Clock& WallClock() {
    static const platform::SystemClock clock;
    return clock;
}

// Host and clock are kept by reference and must outlive the station.
Station::Station(StationHost& host, const Clock& clock, StationPaths paths)
    : host_(host), clock_(clock), paths_(std::move(paths)) {
    // A new station starts on an empty line.
    g_rxIndex = 0;
}

Station::~Station() {
    if (portOwned_) ClosePort();
}

void Station::Tell(const std::string& text, const std::string& detail) {
    if (detail.empty()) {
        std::fprintf(stderr, "tallyport: %s\n", text.c_str());
    } else {
        std::fprintf(stderr, "tallyport: %s: %s\n", text.c_str(), detail.c_str());
    }
    // Comes last because it returns only once the message has been seen; stderr has the text by
    // then.
    host_.ShowMessage(text, detail);
}

// Slot and model are stored from 0 but shown from 1: m_slot 1 with model 2 reads "slot 2" and
// "model 3".
std::string Station::Description() const {
    const int port = m_portNo[m_slot];
    const int model = m_modelNo[m_slot];
    const std::string device = platform::PortDevicePath(port);
    const ModelInfo* info = FindModel(model);
    return "slot " + std::to_string(m_slot + 1) + ", COM" + std::to_string(port) +
           (device.empty() ? std::string() : " (" + device + ")") + ", model " +
           (info != nullptr ? std::to_string(model + 1) + " (" + info->folder + ")"
                            : std::to_string(model + 1) + ", which is not in the list");
}

}  // namespace tallyport
