// A real pseudo-terminal standing in for an instrument on a serial port.
//
// The slave end is linked as COM<n> in the ports folder of a temporary
// configuration home (XDG_CONFIG_HOME is pointed there for the test's life),
// so the station opens it exactly as it opens an adapter. The test writes the
// instrument's bytes to the master end.
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tallyport {
class SerialPort;
class Station;
}

namespace tallyport::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    // Unsets `name` for the scope.
    explicit ScopedEnv(const char* name);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

class PtyPort {
public:
    // Creates the pty and links it as COM<port> below `configHome`.
    PtyPort(const std::string& configHome, int port);
    // Creates the pty and links it at `link`, as a simulator makes its own
    // link for a port's link to lead through.
    explicit PtyPort(const std::string& link);
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Writes all of `bytes` to the master; between partial writes it runs
    // `drain` (a pump tick) so a long burst never blocks on a full buffer.
    void Send(std::string_view bytes, const std::function<void()>& drain = {});
    // What the station wrote to the port, waiting up to `timeout` for `want` bytes.
    std::string Receive(std::size_t want, std::chrono::milliseconds timeout);
    // Waits until a station has opened the port and set it up: its last step
    // empties the port's input, so bytes sent before then may be lost.
    bool AwaitOpened(std::chrono::milliseconds timeout);
    // Closes the master, as when the adapter is pulled out.
    void Hangup();
    // Ends the pty for good, both ends closed, its link left behind: a
    // simulator killed. The kernel hands its number to the next pty made.
    void End();
    // Pulls the adapter out for good: both ends closed, the link removed.
    void Unplug();
    // Makes the device node readable and writable for everyone, for tests
    // that open it as another user.
    void OpenToAll();

    int slaveFd() const { return slave_; }
    const std::string& slavePath() const { return slavePath_; }
    const std::string& linkPath() const { return link_; }

private:
    // One read of the master, which is in packet mode: data, or a change
    // of the port such as its input being emptied.
    void ReadPacket();

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string link_;
    std::string received_;
    bool inputFlushed_ = false;
};

// What a tty looks like to the next program that opens it: its line
// settings and whether it refuses further opens (TIOCEXCL).
struct TtyState {
    explicit TtyState(int fd);
    bool operator==(const TtyState& o) const;

    termios tio{};
    int exclusive = -1;
};

// Runs a station as a station without a window does: ticks while bytes
// wait, waits on the descriptors and the time limit the station gives, and
// lets it look at its port when they say so. True when `done` held within
// `timeout`.
bool RunStation(Station& station, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `tick` until `done` holds or `timeout` passes, waiting for the port to
// become readable between ticks. True when `done` held.
bool PumpUntil(SerialPort& port, const std::function<void()>& tick,
               const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tallyport::testing
