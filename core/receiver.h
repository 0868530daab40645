// The receiver: bytes from the port become lines, and lines go to the
// record router. It keeps the line reader, the capture state, the idle
// ticks of a running capture and the count of the lines it refused.
//
// Outside a capture it screens every byte and completes at most one line
// per tick, which FileRecord's path takes. While a capture runs it takes
// every byte as it comes and each line goes to the capture file, emptying
// the queue in one tick. A capture ends once 100 idle ticks have passed
// without a complete line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/instrument_line_reader.h"
#include "core/models.h"
#include "core/record_router.h"
#include "core/station_journal.h"

namespace tallyport {

class Receiver {
public:
    // Idle ticks without a complete line that end a capture.
    static constexpr std::uint8_t kCaptureIdleTicks = 100;

    explicit Receiver(RecordRouter& router) : router_(router) {}

    // Whether a tick is to take more of what waits.
    enum class Step : std::uint8_t { kContinue, kEndTick };
    // Takes bytes up to the end of a tick's work or of what is given;
    // `taken` says how many.
    Step Consume(const unsigned char* bytes, std::size_t size, std::size_t& taken);
    // A tick found nothing waiting: a capture idle long enough ends.
    void IdleCheck() {
        if (capture_ != CaptureState::kNone && idleTicks_ == kCaptureIdleTicks) EndCapture();
    }
    void IdleTick() { ++idleTicks_; }
    int IdleTicks() const { return idleTicks_; }

    // A screened line whose first character is filed, routed.
    RecordRouter::Routed TakeLine(std::string_view line) {
        const RecordRouter::Routed routed = router_.Route(line, capture_);
        if (routed.result == RecordResult::kRejected) Refuse(routed.refusal);
        if (routed.capturing) idleTicks_ = 0;
        return routed;
    }
    // The line being received is dropped (the port was opened or lost).
    void DropLine() { reader_.Reset(); }
    // The port was lost: the partial line goes, and a running capture ends
    // as its idle second would end it.
    void PortLost();

    CaptureState Capture() const { return capture_; }
    std::size_t PartialLine() const { return reader_.Pending(); }
    // The refusals since the last note, to the journal.
    void NoteRefusals(StationJournal& journal) {
        std::uint64_t any = 0;
        for (const std::uint64_t n : refused_) any |= n;
        if (any != 0) JournalRefusals(journal);
    }

private:
    void CaptureLine(bool shown, std::string_view line);
    void EndCapture();
    void JournalRefusals(StationJournal& journal);
    void Refuse(Refusal why) { ++refused_[static_cast<int>(why)]; }

    RecordRouter& router_;
    InstrumentLineReader reader_;
    CaptureState capture_ = CaptureState::kNone;
    std::uint8_t idleTicks_ = 0;  // 8 bits: the idle test is for equality and it wraps
    std::uint64_t refused_[static_cast<int>(Refusal::kCount)] = {};
};

}  // namespace tallyport
