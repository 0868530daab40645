// The instrument's end of a pseudo-terminal in packet mode (TIOCPKT): besides
// data, the master is told when the station's end empties its input. A
// station does that as the last step of setting its port up, so bytes sent
// before it may be lost; tests and benchmarks send once they have seen it.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace tallyport::testing {

// On before the port can be found, so no station's emptying is missed.
inline bool StartPacketMode(int master) {
    int on = 1;
    return ::ioctl(master, TIOCPKT, &on) == 0;
}

// One packet, waiting up to `timeoutMs` for it: data goes to `data`; true
// when it says the station's end emptied its input.
inline bool ReadPacket(int master, int timeoutMs, std::string& data) {
    pollfd pfd{master, POLLIN | POLLPRI, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    char buf[257];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    if (buf[0] == TIOCPKT_DATA) {
        data.append(buf + 1, static_cast<std::size_t>(n - 1));
        return false;
    }
    return (buf[0] & TIOCPKT_FLUSHREAD) != 0;
}

}  // namespace tallyport::testing
