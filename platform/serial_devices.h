// Every serial device on the machine, with the names udev gives it, for
// choosing which one a port is to open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace tallyport::platform {

struct SerialDevice {
    std::string node;                 // /dev/ttyUSB0, /dev/ttyS0, /dev/pts/4
    std::uint64_t number = 0;         // its device number
    std::vector<std::string> byId;    // its links in SerialLinksDir()/by-id, sorted
    std::vector<std::string> byPath;  // and in SerialLinksDir()/by-path
    // The by-id names udev gives it (their last parts), whether the link
    // leads to it or, where two devices share a name, to the other one.
    std::vector<std::string> idNames;
    std::string driver;  // the kernel driver behind it: ftdi_sio, cdc_acm, serial8250, pty
    std::string vendor;  // maker, model and serial number, as udev (or the USB
    std::string model;   // device) says
    std::string serial;
    // A ttyS* the kernel names though no port answers there: listed apart.
    bool kernelOnly = false;
};

// udev's tty devices that have hardware behind them (kernel-only ttyS*
// marked), then whatever the by-id and by-path folders lead to, then the
// terminals `links` lead to (the ports folder's links to pseudo-terminals);
// each device once, in node order within each kind.
std::vector<SerialDevice> ListSerialDevices(const std::vector<std::string>& links);

// Ok when `path` leads to a terminal that can be a port: a serial tty or
// a pseudo-terminal's slave. Else the failure's reason says what it is
// instead.
Failure IsPortDevice(const std::string& path);

}  // namespace tallyport::platform
