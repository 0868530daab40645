// The station's serial port: one SerialPort object for each port, owning
// everything about it (its descriptor, its receive queue, the line settings
// to give back, its locks and the reason of its last failure), with every
// operation a method on it. The station holds one; nothing here is shared
// between ports, so two objects are two independent ports.
//
// How it works. ComOpen opens the device behind a port number for reading
// and writing, exclusively, and sets the line up from four values (baud rate,
// parity code, data bits, stop-bits code) in raw mode: every byte passes as
// it came, CR and NUL included, with no echo, no line editing and no flow
// control; DTR and RTS are held inactive. Nothing here ever waits for input.
// The receive pump asks ComInCount how many bytes wait and takes them with
// ComRead. Behind both sits the object's 64 KiB queue: while it holds
// less than 4 KiB, ComInCount tops it up from the kernel (one read, two when
// the free space wraps) before it answers, except that once a read has found
// the kernel empty the queue is served to its end first. So the kernel's tty
// buffer is emptied whenever the queue runs out and once every 4 KiB of a
// busy line, and a few lines cost two reads, not one for every byte. When
// the queue is full, further bytes wait in the kernel; none is dropped here.
//
// Results. ComOpen and ComSetState return a ComResult, and ComLastError
// says why the object's last failure happened, as libserialport's last
// error does: a platform::Failure naming the device as the operator chose
// it (the link's target, else the path), the system's error number (0 when
// the reason is not the system's) and the reason ("Permission denied", "not
// a terminal", "line settings: Invalid argument"). The other calls report what they delivered. A
// port that is gone (unplugged, hung up) or was never opened reports 0 bytes waiting and reads
// nothing. The object closes its port when it goes.
//
// Only a terminal is a port: a link to a regular file, a FIFO or /dev/null
// is refused before anything is read from it, and so is a pseudo-terminal
// that belongs to another user than the station's (root's station
// included): its number may have passed to someone's login. A
// pseudo-terminal keeps eight data bits whatever it is asked; for it, seven
// count as applied. ComClose gives the tty back as it was: its line
// settings restored, exclusivity off.
//
// Port numbers map to devices as platform::PortDevicePath says: the link
// COM<n> in the station's ports folder, else /dev/ttyS<n-1>.
//
// Exclusive means: an flock on the device, which stops a second station
// even when it runs as root; the lock file other serial programs honour
// (LCK..<device> in /run/lock), taken where the folder lets us, and taken
// over once its process has gone; and, on a device that is not a
// pseudo-terminal, TIOCEXCL, which refuses any further open but root's.
// Each of them ends with the station, however it ends: the flock with its
// descriptor, the lock file by its owner's check, TIOCEXCL with the tty at
// its last close. A pseudo-terminal's tty outlives the station while its
// other end is open, so it is never made exclusive.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/failure.h"
#include "serial/lock_files.h"

namespace tallyport {

// Stop-bits codes, as the settings tables give them.
constexpr std::uint8_t kOneStopBit = 0;
constexpr std::uint8_t kTwoStopBits = 2;
// Parity code; no model uses parity.
constexpr std::uint8_t kNoParity = 0;

constexpr std::uint32_t kRxQueueSize = 65536;

enum class ComResult : std::uint8_t { kOk, kFailed };

// What became of a command sent whole.
enum class SendResult : std::uint8_t {
    kSent,    // the driver has it, or has taken part and keeps the rest for the next try
    kBusy,    // bytes sent before still wait to go out: nothing was written
    kFailed,  // no port, or the write failed
};

class SerialPort {
public:
    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort() { ComClose(); }

    // Opens port `port` and applies the line settings. kFailed when the
    // device is missing, held by another program or not a terminal; also
    // when the line cannot be set up, in which case the port stays open as
    // the driver had it.
    ComResult ComOpen(int port, std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                      std::uint8_t stopBits);
    // Applies line settings to the open port.
    ComResult ComSetState(std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                          std::uint8_t stopBits);
    // The reason of the last failure of ComOpen or ComSetState.
    const platform::Failure& ComLastError() const { return lastError_; }
    // Where this port's lock files (those other serial programs honour) are
    // kept; the system's lock folder unless set.
    void ComSetLockFolder(const std::string& folder) { lockFolder_ = folder; }
    // Gives the tty back as it was, drops its locks and closes it. False
    // when the close itself failed, or no port was open.
    bool ComClose();
    // Bytes received and not yet read; 0 when none, or when no port works.
    std::uint32_t ComInCount();
    // Takes up to `len` received bytes into `buf`; the number delivered, 0
    // when none.
    std::uint32_t ComRead(void* buf, std::int32_t len);
    // The received bytes that lie in one piece at the front of the queue,
    // for the pump to read in place; 0 when none. They stay until ComSkip
    // takes them, and the pointer holds until the next call on this port.
    std::uint32_t ComPeek(const unsigned char** bytes);
    // Takes `len` bytes from the front of the queue, as ComRead would.
    void ComSkip(std::uint32_t len) { rx_.Skip(len); }
    // Sends `len` bytes; true when the driver took them all.
    bool ComWrite(const void* data, std::int32_t len);
    // Sends `len` bytes as one piece, never waiting: nothing while the
    // port's output queue still holds bytes (TIOCOUTQ), the driver has no
    // room (a pseudo-terminal whose other end reads nothing reports no
    // queue, only that), or a piece sent before is not all out yet. A piece
    // the driver took only in part keeps its rest here, sent first on the
    // next call, so no command goes out cut short while the port stays open.
    SendResult ComSendWhole(const void* data, std::int32_t len);
    // Drops every byte received so far, queued here or in the kernel. False
    // when the kernel's part could not be dropped.
    bool ComPurgeRx();
    // The descriptor of the open port, -1 when none: its readiness can be
    // waited on; reading stays with ComInCount and ComRead.
    int ComDescriptor() const { return fd_; }
    // True once the open port has hung up (the adapter was pulled out): it
    // will deliver nothing more, yet a wait on its descriptor returns at
    // once.
    bool ComHungUp() const;

private:
    // Received bytes not yet taken by ComRead: a ring of kRxQueueSize bytes.
    struct RxQueue {
        unsigned char bytes[kRxQueueSize];
        std::uint32_t head = 0;   // next byte to take
        std::uint32_t count = 0;  // bytes held
        bool drained = false;     // the last top-up took all the kernel held

        void Clear() {
            head = count = 0;
            drained = false;
        }
        // Reads what the kernel holds into the free space, at most two reads.
        void TopUp(int fd);
        std::uint32_t Take(unsigned char* out, std::uint32_t want);
        // The bytes from the head on that lie in one piece.
        std::uint32_t Contiguous() const;
        void Skip(std::uint32_t n);
    };

    ComResult Fail(int code, std::string words, const char* step = nullptr);
    ComResult FailWithErrno();
    bool MayOpen(const std::string& device);
    int OpenTerminal(const std::string& device);
    bool WriteSome(std::string& bytes);
    bool OutputBusy() const;

    // The open port's descriptor, -1 when none is open.
    int fd_ = -1;
    RxQueue rx_;
    // What ComSendWhole's last piece left for the driver to take.
    std::string txRest_;
    // The line settings the tty had before we opened it, put back at close
    // as a well-behaved terminal program does.
    termios savedTermios_{};
    bool haveSavedTermios_ = false;
    // TIOCEXCL was set by this object and is to be cleared at close.
    bool madeExclusive_ = false;
    // The shared lock file of the open port, and where such files go.
    LockFile lockFile_;
    std::string lockFolder_;
    platform::Failure lastError_;
    // The open port as the operator knows it, for the reasons of later
    // failures.
    std::string deviceName_;
};

}  // namespace tallyport
