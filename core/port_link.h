// The port link: the station's serial port through its whole life, and the
// one place that speaks to the serial layer. It opens the slot's port with
// its model's line settings, hands the pump what was received, sends what
// asks the instrument, sees the port lost and watches for it to return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/station_host.h"
#include "core/station_journal.h"
#include "platform/device_watch.h"
#include "serial/serial.h"

namespace tallyport {

class PortLink {
public:
    // `slotMarker` is the descriptor of the held slot marker (-1: none),
    // where the open port is noted for others to see.
    PortLink(StationHost& host, StationJournal& journal, SlotChoice choice, const int& slotMarker)
        : host_(host), journal_(journal), choice_(choice), slotMarker_(slotMarker) {}

    // From the station's start on, a changed mapping is journaled.
    void StartNoting() { noting_ = true; }

    // Opens the slot's port and drops what arrived before. A failure is
    // reported (kPortUnopened) and the port is waited for.
    ComResult Open();
    // Opens it without telling anyone: the callers decide who is.
    ComResult OpenQuietly();
    // Why the last open failed.
    const platform::Failure& LastError() const { return port_.ComLastError(); }
    // Gives the port back, if this station holds it.
    void Release();
    // The end: nothing is watched or waited for any more.
    void Stop();

    bool Owned() const { return owned_; }
    bool Lost() const { return lost_; }
    int Descriptor() const;
    // The station's own serial port, for whoever reads it past the pump.
    SerialPort& Serial() { return port_; }
    std::uint32_t BytesWaiting();
    // What was received and not yet taken: its size, and where it lies.
    std::uint32_t Peek(const unsigned char** bytes);
    void Skip(std::uint32_t count);

    // Sends the slot's command whole, or skips it while the one before is
    // still on its way out; both are counted for the wake-up's journal.
    void Poll();
    void NotePolls() {
        if (polled_ != 0 || skipped_ != 0) JournalPolls();
    }
    // "1234" to the instrument, and what it has answered at once, at most
    // `size` bytes of it, into `reply`: their number.
    std::uint32_t SendTestCommand(char* reply, std::uint32_t size);

    std::vector<int> WatchDescriptors() const { return watch_.Descriptors(); }
    int WatchTimeoutMs() const;
    // What the watch saw: true when the device behind an open port has gone
    // (let go of it once nothing waits to be read).
    bool TakeEventsForOpen();
    // Whether a hang-up or a gone device is to let the port go, and why.
    bool ToBeLost(Report::LossReason& why) const;
    // Tells of the loss; the station files what it holds, then LetGo.
    void Lose(Report::LossReason why);
    void LetGo();
    // What a try to reopen a lost port came to.
    enum class Return : std::uint8_t {
        kAbsent,   // no device yet: nothing was opened
        kRefused,  // it would not open yet: the next event or check tries again
        kBack,     // open again, and told
    };
    Return TryReturn();

private:
    void JournalPolls();
    std::string WatchedPath() const;
    bool LinkChangedSinceOpen() const;
    void NoteMapping();

    StationHost& host_;
    StationJournal& journal_;
    const SlotChoice choice_;
    const int& slotMarker_;
    bool noting_ = false;

    // The station's serial port.
    SerialPort port_;
    // The port is open, and closed when the station ends.
    bool owned_ = false;
    // The device of the open port, to tell when the link leads elsewhere.
    std::uint64_t device_ = 0;
    bool deviceGone_ = false;
    bool lost_ = false;
    // The port was opened through its link: while the link is missing, the
    // port is missing, not /dev/ttyS<n-1>.
    bool linkSeen_ = false;
    // The links to the open port as they were when it was opened, and
    // whether the watch has seen them change since (up to the last open
    // that failed).
    std::string linkStamp_;
    bool linkChanged_ = false;
    // The port lost was a pseudo-terminal: it returns only through a
    // changed link.
    bool ptyLost_ = false;
    platform::DeviceWatch watch_;
    // What the port's link named when the station last looked (opened or
    // lost the port), and for which port.
    std::string mapping_;
    int mappingPort_ = 0;
    std::uint64_t polled_ = 0;   // commands sent this wake-up
    std::uint64_t skipped_ = 0;  // and left out
};

}  // namespace tallyport
