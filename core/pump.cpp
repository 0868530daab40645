// The receive pump: bytes from the port become lines, and lines records and
// capture files.
//
// Outside a capture the pump screens every byte and completes at most one
// line per tick, which FileRecord's path takes. While a capture runs it
// takes every byte as it comes and each line goes to the capture file,
// emptying the queue in one tick. A capture ends once 100 idle ticks have
// passed without a complete line.
#include "core/station.h"
#include "serial/serial.h"

namespace tallyport {
namespace {

// Idle ticks without a complete line that end a capture.
constexpr std::uint8_t kCaptureIdleTicks = 100;

bool FirstCharacterFiled(std::string_view line) {
    if (line.empty()) return false;
    const char c = line[0];
    return c == ' ' || (c >= '0' && c <= '9') || c == 'w' || c == ',' || c == '-';
}

bool CaptureRunning(CaptureState state) {
    return state == CaptureState::kRunning || state == CaptureState::kRunningQuiet;
}

}  // namespace

void Station::ReceiveTick() {
    for (;;) {
        const unsigned char* bytes = nullptr;
        const std::uint32_t waiting = port_.ComPeek(&bytes);
        if (waiting == 0) {
            IdleCheck();
            return;
        }
        std::size_t taken = 0;
        const Step step = Consume(bytes, waiting, taken);
        port_.ComSkip(static_cast<std::uint32_t>(taken));
        if (step == Step::kEndTick) return;
    }
}

void Station::Feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        std::size_t taken = 0;
        Consume(p, left, taken);
        p += taken;
        left -= taken;
    }
}

// Takes bytes up to the end of a tick's work or of what is given.
Station::Step Station::Consume(const unsigned char* bytes, std::size_t size, std::size_t& taken) {
    if (CaptureRunning(capture_)) {
        if (reader_.Raw(bytes, size, taken) != LineReader::Outcome::kLine) return Step::kContinue;
        idleTicks_ = 0;
        CaptureLine(capture_ == CaptureState::kRunning, reader_.Line());
        return Step::kContinue;
    }
    switch (reader_.Screened(bytes, size, taken)) {
        case LineReader::Outcome::kMore:
            return Step::kContinue;
        case LineReader::Outcome::kLine:
            if (FirstCharacterFiled(reader_.Line())) {
                TakeLine(reader_.Line());
            } else if (!reader_.Line().empty()) {
                ++refused_[kScreening];
            }
            return Step::kEndTick;
        case LineReader::Outcome::kRejected:
            ++refused_[kScreening];
            break;
        case LineReader::Outcome::kDropped:
            ++refused_[kOverTheLimit];
            break;
    }
    return Step::kEndTick;
}

// A line of a running capture, with its LF, as it came. Lines starting ","
// are written and not shown; a header that starts the next file is shown
// and written nowhere.
void Station::CaptureLine(bool shown, std::string_view line) {
    const LocalTime now = clock_.Now();
    const CaptureHeader* next = shown ? NextFileHeader(line) : nullptr;
    if (next != nullptr) {
        QueueText(line, now, line[0] != ',' ? Shown::kAlways : Shown::kNever);
        // A current file that cannot be touched does not keep the next one
        // from starting.
        TouchCaptureFile();
        journal_.CaptureEnded(filePath_);
        if (OpenCaptureFile(line)) capture_ = next->after;
        return;
    }
    const std::size_t begin = batch_.Tail().size();
    batch_.Tail().append(line);
    const Shown how = shown && line[0] != ',' ? Shown::kAlways : Shown::kNever;
    Queue(begin, now, batch_.Target(filePath_, false, true), how);
}

void Station::IdleCheck() {
    if (capture_ == CaptureState::kNone || idleTicks_ != kCaptureIdleTicks) return;
    EndCapture();
}

void Station::EndCapture() {
    capture_ = CaptureState::kNone;
    reader_.Reset();
    // A capture named by a header but never written is left as an empty file.
    TouchCaptureFile();
    journal_.CaptureEnded(filePath_);
}

// The journal goes last: it accounts for what the record files took.
void Station::EndWakeUp() {
    if (!batch_.empty()) {
        FileBatch();
        for (RecordOutlet* outlet : outlets_) outlet->Take(batch_);
        batch_.Clear();
        filedUpTo_ = 0;
    }
    NoteRefusals();
    NotePolls();
    journal_.Flush();
}

void Station::FileBatch() {
    files_.File(batch_, filedUpTo_);
    filedUpTo_ = batch_.entries().size();
}

}  // namespace tallyport
