/*
 * Splits received bytes into lines and sends them on by capture state. Outside a running capture
 * lines are screened, and a finished or refused line ends the tick; during one, raw lines go
 * straight to the router and the caller is told to continue. The state set by one line decides how
 * the next bytes are read.
 */
#include "core/receiver.h"

namespace tallyport {
namespace {

bool FirstCharacterFiled(std::string_view line) {
    if (line.empty()) return false;
    const char c = line[0];
    return c == ' ' || (c >= '0' && c <= '9') || c == 'w' || c == ',' || c == '-';
}

bool CaptureRunning(CaptureState state) {
    return state == CaptureState::kRunning || state == CaptureState::kRunningQuiet;
}

const CaptureHeader* NextFileHeader(std::string_view line) {
    const CaptureHeader* header = FindCaptureHeader(line);
    return header != nullptr && header->inCapture ? header : nullptr;
}

}  // namespace

Receiver::Step Receiver::Consume(const unsigned char* bytes, std::size_t size, std::size_t& taken) {
    if (CaptureRunning(capture_)) {
        if (reader_.Raw(bytes, size, taken) != InstrumentLineReader::Outcome::kLine)
            return Step::kContinue;
        // Only a complete line restarts the idle count; bytes of an unfinished one do not hold off
        // the capture's end.
        idleTicks_ = 0;
        CaptureLine(capture_ == CaptureState::kRunning, reader_.Line());
        return Step::kContinue;
    }
    switch (reader_.Screened(bytes, size, taken)) {
        case InstrumentLineReader::Outcome::kMore:
            return Step::kContinue;
        case InstrumentLineReader::Outcome::kLine:
            if (FirstCharacterFiled(reader_.Line())) {
                TakeLine(reader_.Line());
            } else if (!reader_.Line().empty()) {
                // An empty line ends the tick too, but is not counted as refused.
                Refuse(Refusal::kScreening);
            }
            return Step::kEndTick;
        case InstrumentLineReader::Outcome::kRejected:
            Refuse(Refusal::kScreening);
            break;
        case InstrumentLineReader::Outcome::kDropped:
            Refuse(Refusal::kOverTheLimit);
            break;
    }
    return Step::kEndTick;
}

// A line of a running capture, with its LF, as it came. Lines starting ","
// are written and not shown; a header that starts the next file is shown
// and written nowhere.
void Receiver::CaptureLine(bool shown, std::string_view line) {
    // A quiet capture never looks for a header, so such a line is queued like the rest.
    const CaptureHeader* next = shown ? NextFileHeader(line) : nullptr;
    if (next == nullptr) {
        router_.QueueCaptureLine(line, shown);
        return;
    }
    // When the next file cannot be started, capture_ keeps its state and later lines are still
    // taken as capture lines.
    if (router_.StartNextFile(line)) capture_ = next->after;
}

void Receiver::EndCapture() {
    capture_ = CaptureState::kNone;
    reader_.Reset();
    router_.EndCapture();
}

void Receiver::PortLost() {
    // Needed outside a capture too, or the partial line would run into the first bytes after a
    // reopening.
    reader_.Reset();
    if (capture_ != CaptureState::kNone) EndCapture();
}

void Receiver::JournalRefusals(StationJournal& journal) {
    // Indexed by Refusal's values, so the texts must keep that enum's order and number.
    static constexpr const char* kReasons[] = {"screening", "over the limit",
                                               "refused by the model"};
    for (int i = 0; i < static_cast<int>(Refusal::kCount); ++i) {
        if (refused_[i] == 0) continue;
        journal.Refused(kReasons[i], refused_[i]);
        refused_[i] = 0;
    }
}

}  // namespace tallyport
