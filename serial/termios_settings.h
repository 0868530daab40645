// Building the terminal settings of a port from its line settings; kept apart
// from the device calls so the settings can be checked on their own.
#pragma once

#include <termios.h>

#include <cstdint>

namespace tallyport {

// Returns false, leaving `tio` as it was, for a baud rate the system has no
// speed for.
bool BuildTermios(termios& tio, std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                  std::uint8_t stopBits);

}  // namespace tallyport
