#include "core/station.h"

#include <utility>

namespace tallyport {

std::uint16_t g_rxIndex = 0;

Station::Station(StationHost& host, const Clock& clock, StationPaths paths)
    : host_(host), clock_(clock), paths_(std::move(paths)) {
    // A new station starts on an empty line.
    g_rxIndex = 0;
}

Station::~Station() = default;

}  // namespace tallyport
